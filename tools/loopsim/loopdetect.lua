-- loopdetect.lua: a Wireshark dissector for the loop detector's probes.
--
-- A probe is a broadcast whose payload starts with the markers "sofree" and
-- "ABYZ", then the port-bit byte (bit p-1: the probe was sent out of LAN
-- port p) and a zero byte, zero fill to 81 bytes. Its EtherType is 0xFFFA by
-- default and configurable, so the dissector also finds probes of any other
-- EtherType by their markers (after the Ethernet header and any VLAN tags).
--
--   tshark -X lua_script:loopdetect.lua -r capture.pcapng -Y 'loopdetect.port == 2'
--   or copy it to ~/.local/lib/wireshark/plugins/
--
-- Fields: loopdetect.marker1, loopdetect.marker2, loopdetect.port_bits,
-- loopdetect.port (0 when the port-bit byte names no single port),
-- loopdetect.reserved, loopdetect.fill_ok.

local MARK1 = "sofree"
local MARK2 = "ABYZ"
local PAYLOAD_LEN = 81
local DEFAULT_ETHERTYPE = 0xFFFA

local probe = Proto("loopdetect", "Loop detection probe")

local f_mark1 = ProtoField.string("loopdetect.marker1", "First marker")
local f_mark2 = ProtoField.string("loopdetect.marker2", "Second marker")
local f_bits = ProtoField.uint8("loopdetect.port_bits", "Port bits", base.HEX)
local f_port = ProtoField.uint8("loopdetect.port", "Sent for LAN port", base.DEC)
local f_reserved = ProtoField.uint8("loopdetect.reserved", "Reserved", base.HEX)
local f_fill = ProtoField.bool("loopdetect.fill_ok", "Zero fill intact")
probe.fields = {f_mark1, f_mark2, f_bits, f_port, f_reserved, f_fill}

-- The one port a port-bit byte names, or 0.
local function port_of(bits)
    for p = 1, 8 do
        if bits == bit32.lshift(1, p - 1) then
            return p
        end
    end
    return 0
end

local function is_probe(tvb)
    return tvb:len() >= 12 and tvb(0, 6):string() == MARK1 and tvb(6, 4):string() == MARK2
end

local function dissect(tvb, pinfo, tree)
    local bits = tvb(10, 1):uint()
    local port = port_of(bits)
    local fill_ok = true
    local last = math.min(tvb:len(), PAYLOAD_LEN) - 1
    for i = 12, last do
        if tvb(i, 1):uint() ~= 0 then
            fill_ok = false
            break
        end
    end
    pinfo.cols.protocol = "LOOPDETECT"
    pinfo.cols.info = port ~= 0 and string.format("Loop probe for port %d", port)
        or string.format("Loop probe, port bits 0x%02x", bits)
    local t = tree:add(probe, tvb(0, math.min(tvb:len(), PAYLOAD_LEN)))
    t:add(f_mark1, tvb(0, 6))
    t:add(f_mark2, tvb(6, 4))
    t:add(f_bits, tvb(10, 1))
    t:add(f_port, tvb(10, 1), port)
    t:add(f_reserved, tvb(11, 1))
    t:add(f_fill, fill_ok)
    return tvb:len()
end

function probe.dissector(tvb, pinfo, tree)
    if not is_probe(tvb) then
        return 0
    end
    return dissect(tvb, pinfo, tree)
end

-- Probes of another EtherType (the detector's EthernetType parameter) are
-- found by their markers after the Ethernet header and any 802.1Q tags,
-- whatever dissector Wireshark gave that EtherType.
local TPIDS = {[0x8100] = true, [0x88A8] = true}
local other = Proto("loopdetect_any", "Loop detection probe of another EtherType")

function other.dissector(tvb, pinfo, tree)
    local at = 12
    while tvb:len() >= at + 4 and TPIDS[tvb(at, 2):uint()] do
        at = at + 4
    end
    if tvb:len() < at + 2 or tvb(at, 2):uint() == DEFAULT_ETHERTYPE then
        return
    end
    local payload = tvb(at + 2):tvb()
    if is_probe(payload) then
        dissect(payload, pinfo, tree)
    end
end

DissectorTable.get("ethertype"):add(DEFAULT_ETHERTYPE, probe)
register_postdissector(other)
