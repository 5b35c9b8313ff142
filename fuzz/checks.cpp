/* checks.cpp - reference verdicts, expected write results, text shapes and
 * port invariants for the fuzz targets. Written from the detector's rules,
 * not from its code: where the two disagree, a fuzz run stops. */
#include "checks.hpp"

#include "host_kernel/host_kernel.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace fuzzcheck {

void fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fputs("fuzz check failed: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::abort();
}

/* ---- hardware profiles ------------------------------------------------------- */
namespace {
// The family sits in the upper 16 bits of the chip word; rows with 0xBEEF or 0xFFFF below it still
// expect a family 5 profile, so the lower half must not matter.
constexpr u32 kFamily5 = 0x0005u << 16;
constexpr u32 kOtherFamily = 0x0007u << 16;
/* strap word bits: 3 bank, A = 5 or 1, B = 6 or 2 */
constexpr std::array<ProfileStrap, 12> kStraps = {{
    {2, kOtherFamily | 0x1234, 0x44, HW_PROFILE_STANDARD, "standard/other-family"},
    {0, kFamily5, 0x66, HW_PROFILE_STANDARD, "standard/bonding0"},
    {1, kFamily5, 0x66, HW_PROFILE_STANDARD, "standard/bonding1"},
    {3, kFamily5, 0x08 | 0x02, HW_PROFILE_STANDARD, "standard/bonding3-bank1-A-clear"},
    {3, kFamily5, 0x04 | 0x20, HW_PROFILE_STANDARD, "standard/bonding3-bank0-A-clear"},
    {2, kFamily5, 0x04, HW_PROFILE_SINGLE_PORT, "single/bank0"},
    {2 | 0xFC, kFamily5 | 0xBEEF, 0x08 | 0x40, HW_PROFILE_SINGLE_PORT, "single/bank1"},
    {2, kFamily5, 0x02, HW_PROFILE_TAGGED_INGRESS, "tagged/bonding2-bank0"},
    {2, kFamily5, 0x08 | 0x04, HW_PROFILE_TAGGED_INGRESS, "tagged/bonding2-bank1"},
    {3, kFamily5, 0x02, HW_PROFILE_TAGGED_INGRESS, "tagged/bonding3-bank0"},
    {3, kFamily5, 0x08 | 0x20, HW_PROFILE_TAGGED_INGRESS, "tagged/bonding3-bank1"},
    {3, kFamily5 | 0xFFFF, 0xFFFFFFFF, HW_PROFILE_TAGGED_INGRESS, "tagged/all-straps"},
}};
} // namespace

std::span<const ProfileStrap> profile_straps() {
    return kStraps;
}

/* ---- the classifier's verdict --------------------------------------------------- */
ClassifierView classifier_view(hw_profile profile) {
    // A view taken before the frame is handed over keeps the state the verdict depends on, even if
    // handling the frame changes det.
    ClassifierView v{};
    v.profile = profile;
    v.eight_port = ZORSUPPORT_MULTI_SWITCH_EXT_VAL != 0;
    v.enable = det.LoopbackEnable;
    v.ethertype = det.EthernetType;
    std::memcpy(v.smac, det.check_smac, ETH_ALEN);
    // The smaller layout has fewer flags than the array has slots; the rest become 0, which means
    // not accepted.
    for (int i = 0; i < MAX_LAN_PORTS; i++)
        v.accept[i] = v.eight_port ? det.lan_port_status_8port[i]
                                   : (i < DEFAULT_LAYOUT_FLAGS ? det.lan_port_status[i] : 0);
    v.detect_mask = v.eight_port ? det.detect_port_mask_8port : det.detect_port_mask;
    // A port may be shut only if it is in both masks: detect 0x1E with auto-shut 0x06 leaves 0x06,
    // ports 2 and 3.
    v.shut_mask = v.detect_mask & (v.eight_port ? det.auto_shut_mask_8port : det.auto_shut_mask);
    return v;
}

namespace {
// Port 1 is bit 0. The range test comes first because an ingress port read from a frame can be any
// byte, and shifting a 32-bit value by 32 or more is undefined.
bool in_set(u32 port, u32 set) {
    return port >= 1 && port <= 8 && ((set >> (port - 1)) & 1);
}

u32 marker_interface(u32 word) {
    for (u32 k = 1; k <= 10; k++)
        if (word == INGRESS_MARKER_BASE + INGRESS_MARKER_STEP * k)
            return k;
    return 0;
}
} // namespace

// Applies the tests in turn and returns the default verdict, not consumed, at the first that
// fails. It reads no detector state beyond its arguments, so the same view, frame and word give
// the same verdict.
Verdict expected_verdict(const ClassifierView &v, std::span<const u8> f, u32 cb_word) {
    Verdict out;
    if (v.enable == 0)
        return out;
    // The tagged-ingress profile carries 4 more bytes after the MAC addresses, and up to two
    // 802.1Q tags add 4 each: 99, 103 or 107 against 95, 99 or 103.
    const std::size_t base = v.profile == HW_PROFILE_TAGGED_INGRESS ? 99 : 95;
    const std::size_t len = f.size();
    if (len != base && len != base + 4 && len != base + 8)
        return out;

    std::size_t cursor;
    u32 ingress;
    if (v.profile == HW_PROFILE_TAGGED_INGRESS) {
        // Byte 15 names the ingress port here, and the EtherType follows at 16; this profile has
        // no source MAC test.
        ingress = f[15];
        cursor = 18;
    } else {
        ingress = v.profile == HW_PROFILE_SINGLE_PORT ? 1 : marker_interface(cb_word) + 1;
        cursor = 14;
        if (std::memcmp(&f[6], v.smac, 6) != 0)
            return out;
    }
    auto be16 = [&](std::size_t at) { return static_cast<u16>(f[at] << 8 | f[at + 1]); };
    // The cursor stays just past the current EtherType, so the type is at cursor - 2 and the
    // payload starts at cursor.
    u16 type = be16(cursor - 2);
    // Each tag moves the cursor by 4, from 14 to 18 for the first tag of a standard frame. The
    // number of tags is not tied to the length, so the bound check is what stops the walk in a
    // frame full of 0x8100.
    while (type == 0x8100) {
        if (cursor + 4 > len)
            return out;
        type = be16(cursor + 2);
        cursor += 4;
    }
    if (type != v.ethertype)
        return out;
    // The two markers and the port-bit byte take 6 + 4 + 1 = 11 bytes; after many tags they may no
    // longer fit.
    if (cursor + 11 > len)
        return out;
    if (std::memcmp(&f[cursor + 6], "ABYZ", 4) != 0 || std::memcmp(&f[cursor], "sofree", 6) != 0)
        return out;
    const u8 bits = f[cursor + 10];

    u32 source = 0;
    // This profile knows port 1 alone and does not consult the acceptance flags.
    if (v.profile == HW_PROFILE_SINGLE_PORT) {
        if (bits != 0x01)
            return out;
        source = 1;
    } else {
        // Comparing with whole powers of two accepts exactly one set bit: 0x04 gives port 3, while
        // 0x00, 0x03 and, with five ports, 0x20 leave source at 0. That zero must be tested before
        // source - 1 is used as an index.
        const u32 ports = v.eight_port ? 8 : 5;
        for (u32 p = 1; p <= ports; p++)
            if (bits == (1u << (p - 1)))
                source = p;
        if (source == 0 || v.accept[source - 1] == 0)
            return out;
    }

    out.consumed = true;
    out.source = source;
    out.ingress = ingress;
    // '1' when the probe came back on the port it left by, '2' when it came back on another.
    out.loop_type = source == ingress ? '1' : '2';
    // The higher port is tried first, then ingress, then source. With source 2, ingress 3 and only
    // port 2 in the mask, port 2 is shut; with neither in the mask the frame is still consumed and
    // shut stays 0.
    const u32 high = source > ingress ? source : ingress;
    if (in_set(high, v.shut_mask))
        out.shut = high;
    else if (in_set(ingress, v.shut_mask))
        out.shut = ingress;
    else if (in_set(source, v.shut_mask))
        out.shut = source;
    return out;
}

/* ---- control files --------------------------------------------------------------- */
const char *control_path(ControlFile f) {
    switch (f) {
    case ControlFile::LoopDetect:
        return "kelvra/loop_detect";
    case ControlFile::LoopLanstatus:
        return "kelvra/loop_lanstatus";
    case ControlFile::OperateLanport:
        return "kelvra/operate_lanport";
    case ControlFile::Status:
        return "kelvra/loop_detect_status";
    case ControlFile::Status2:
        return "kelvra/loop_detect_status2";
    }
    return "?";
}

std::string handler_text(std::span<const char> bytes) {
    return std::string(HandlerText(bytes).view());
}

HandlerText::HandlerText(std::span<const char> bytes) {
    const std::size_t n = bytes.size() > 1023 ? 1023 : bytes.size();
    size_ = 0;
    if (n != 0) { /* an empty span's data may be null, which memchr must not get */
        const void *nul = std::memchr(bytes.data(), '\0', n);
        size_ = nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - bytes.data()) : n;
        std::memcpy(text_, bytes.data(), size_);
    }
    text_[size_] = '\0';
}

namespace {
/* A period text the detector refuses: a decimal number (as the kernel's
 * "%d" reads it: a '-' but no '+') that is negative or whose tick count a
 * timer cannot hold. A 32-bit tick counter compared wrap-safely reaches at
 * most 2^31 - 1 ticks ahead; an expiry beyond that is in the past and fires at
 * the next tick. */
bool period_refused(std::string_view value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < value.size() && value[i] == '-') {
        negative = true;
        i++;
    }
    if (i >= value.size() || value[i] < '0' || value[i] > '9')
        return false; /* no number: accepted, nothing parsed */
    unsigned long long seconds = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; i++) {
        seconds = seconds * 10 + static_cast<unsigned>(value[i] - '0');
        if (seconds > 0xFFFFFFFFull)
            return true;
    }
    if (negative && seconds != 0)
        return true;
    return seconds * 100 > 0x7FFFFFFFull;
}
} // namespace

WriteExpectation expected_write(ControlFile f, std::span<const char> bytes, bool copy_fails) {
    WriteReading reading;
    return expected_write(f, bytes, HandlerText(bytes), copy_fails, reading);
}

WriteExpectation expected_write(ControlFile f, std::span<const char> bytes, const HandlerText &text,
                                bool copy_fails, WriteReading &reading) {
    const int count = static_cast<int>(bytes.size());
    const int copied = count > 1023 ? 1023 : count;
    const bool operator_edition = ZORSUPPORT_VESKO_VAL != 0;
    const bool eight = ZORSUPPORT_MULTI_SWITCH_EXT_VAL != 0;

    if (f == ControlFile::Status || f == ControlFile::Status2)
        return {-EIO, true, false}; /* no write handler */
    if (f == ControlFile::OperateLanport && !operator_edition)
        return {-ENOENT, true, false}; /* not created */
    if (copy_fails && !bytes.empty())  /* copying nothing cannot fail */
        return {-EFAULT, true, false};

    reading = WriteReading{};
    switch (f) {
    case ControlFile::LoopDetect: {
        int &index = reading.first;
        char *value = reading.word;
        reading.scanned = true;
        if (host_kernel_sscanf(text.c_str(), "%d  %255s", &index, value) < 2)
            return {count, true, true};
        if (static_cast<u32>(index) >= PARAM_COUNT)
            return {-EFAULT, true, false};
        const bool period = index == 1 || index == 2;
        if (period && period_refused(value))
            return {-EFAULT, true, false};
        const bool same = std::strcmp(value, det.param_table[index].paraValue) == 0;
        return {copied, same, false};
    }
    case ControlFile::LoopLanstatus: {
        int &n = reading.first, &v = reading.number;
        reading.scanned = true;
        if (host_kernel_sscanf(text.c_str(), "%d  %d", &n, &v) < 2)
            return {count, true, true};
        const int size = eight ? MAX_LAN_PORTS : DEFAULT_LAYOUT_FLAGS;
        if (n < 0 || n > det.itf_num - 1 || n >= size)
            return {-EFAULT, true, false};
        const s32 now = eight ? det.lan_port_status_8port[n] : det.lan_port_status[n];
        return {copied, now == v, false};
    }
    case ControlFile::OperateLanport: {
        int &p = reading.first, &v = reading.number;
        reading.scanned = true;
        if (host_kernel_sscanf(text.c_str(), "%d  %d", &p, &v) < 2)
            return {count, true, true};
        const int highest = eight ? 8 : 4;
        if (p < 0 || p > highest || (v != 0 && v != 1))
            return {-EFAULT, true, false};
        return {copied, false, false};
    }
    default:
        return {-EIO, true, false};
    }
}

namespace {
/* Whether n bytes at a and b are equal: memcmp's answer without the
 * sanitizers' interceptor, which checks both ranges and hands every differing
 * pair to libFuzzer as if the input had compared them (a read-back key is
 * the harness's own bookkeeping). Callers pass ranges they own whole. Word by
 * word, no early exit; built a second time for AVX2, taken where the CPU has
 * it: the detector's 3-KB state is compared after every rejected frame. */
__attribute__((no_sanitize("address", "undefined"), always_inline)) inline bool
same_bytes_in(const void *a, const void *b, std::size_t n) {
    const auto *x = static_cast<const unsigned char *>(a);
    const auto *y = static_cast<const unsigned char *>(b);
    std::uint64_t diff = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t u, v;
        __builtin_memcpy(&u, x + i, 8);
        __builtin_memcpy(&v, y + i, 8);
        diff |= u ^ v;
    }
    for (; i < n; i++)
        diff |= static_cast<std::uint64_t>(x[i] ^ y[i]);
    return diff == 0;
}
/* The same body, inlined into each: compiled for the baseline and for AVX2. */
__attribute__((no_sanitize("address", "undefined"))) bool
same_bytes_plain(const void *a, const void *b, std::size_t n) {
    return same_bytes_in(a, b, n);
}
__attribute__((no_sanitize("address", "undefined"), target("avx2"))) bool
same_bytes_avx2(const void *a, const void *b, std::size_t n) {
    return same_bytes_in(a, b, n);
}

void expect_digits_line(const std::string &text, const char *path, std::size_t n,
                        std::string_view allowed) {
    FUZZ_CHECK(text.size() == n + 1 && text.back() == '\n', "%s reads %zu bytes: \"%s\"", path,
               text.size(), text.c_str());
    for (std::size_t i = 0; i < n; i++)
        FUZZ_CHECK(allowed.find(text[i]) != std::string_view::npos,
                   "%s: character %zu is '%c' in \"%s\"", path, i, text[i], text.c_str());
}

/* Piece sizes of the read in pieces, by choice: 7 first (an input that
 * chooses nothing reads in 7-byte pieces), then the smallest, and a spread
 * up to a listing line's length. */
constexpr std::array<std::size_t, 16> kPieceSizes = {7, 1,  2,  3,  4,  5,  6,   8,
                                                     9, 11, 13, 16, 31, 64, 100, 255};

/* Which (file, piece size, text length) the read in pieces has been made
 * for. Texts this long or longer are read in pieces every time. */
constexpr std::size_t kPieceLengths = 4096;
std::array<std::array<std::bitset<kPieceLengths>, kPieceSizes.size()>, kControlFiles> pieces_read;

/* The file read whole; and, when `always` or when no text of this length
 * was read in pieces of this size before, in pieces too: the same text must
 * come out. The text is valid until the next call (both reads keep their
 * storage from one call to the next). */
const std::string &read_whole(ControlFile f, const char *path, unsigned piece_choice, bool always) {
    static host_kernel::ProcRead r, pieces;
    host_kernel::read_proc_file(path, 4096, r);
    FUZZ_CHECK(r.ok(), "reading %s fails with %d", path, r.error);
    const std::size_t size_index = piece_choice % kPieceSizes.size();
    const std::size_t piece = kPieceSizes[size_index];
    const std::size_t length = r.text.size();
    auto &seen = pieces_read[static_cast<std::size_t>(f)][size_index];
    if (always || length >= kPieceLengths || !seen.test(length)) {
        host_kernel::read_proc_file(path, piece, pieces);
        FUZZ_CHECK(pieces.ok() && pieces.text == r.text,
                   "%s read in %zu-byte pieces differs: \"%s\", whole \"%s\"", path, piece,
                   pieces.text.c_str(), r.text.c_str());
        if (length < kPieceLengths)
            seen.set(length);
    }
    return r.text;
}

/* What a read-back sees besides the detector's state: the layout flag, and
 * which files are registered in the kernel, looked up again only when the
 * registry's set of paths may have changed since the last lookup. */
struct Surroundings {
    int layout = -1;
    std::array<bool, kControlFiles> registered{};
    bool same_for(ControlFile f, const Surroundings &o) const {
        return layout == o.layout &&
               registered[static_cast<std::size_t>(f)] == o.registered[static_cast<std::size_t>(f)];
    }
};
Surroundings surroundings() {
    static std::uint64_t generation = ~std::uint64_t{0};
    static std::array<bool, kControlFiles> exists{};
    const std::uint64_t now = host_kernel::proc_generation();
    if (now != generation) {
        for (int i = 0; i < kControlFiles; i++)
            exists[static_cast<std::size_t>(i)] =
                host_kernel::proc_exists(control_path(static_cast<ControlFile>(i)));
        generation = now;
    }
    return {ZORSUPPORT_MULTI_SWITCH_EXT_VAL, exists};
}

/* What one file's text is made of: its read handler, and the check below,
 * look at these fields of the detector's state and the layout flag only, and
 * at whether the file is registered (by the module and in the kernel: the
 * handler is the one init registers for the path, read back the first
 * time). A text field counts up to its terminator (neither looks further);
 * one without a terminator counts whole. The key is built in one buffer kept
 * for every call. */
class Key {
  public:
    Key(ControlFile f, const Surroundings &around) {
        add(f);
        add(det.proc_entries[static_cast<int>(f)] != nullptr);
        add(around.registered[static_cast<std::size_t>(f)]);
        add(around.layout);
    }
    template <std::size_t N> void text(const char (&field)[N]) {
        put(field, text_length(field, N));
    }
    template <typename T> void add(const T &field) { put(&field, sizeof field); }
    std::string_view view() const { return {bytes_.data(), used_}; }

  private:
    /* The longest key: the parameter table whole, and the four fields above. */
    static constexpr std::size_t kMax = sizeof det.param_table + 64;
    void put(const void *from, std::size_t n) {
        FUZZ_CHECK(used_ + n <= kMax, "a read-back key grew past %zu bytes", kMax);
        copy_bytes(bytes_.data() + used_, from, n);
        used_ += n;
    }
    /* The bytes up to and with the terminator, or all N. The key's parts are
     * whole fields of the detector's state (and a local): each range is
     * within one object, so the interceptors memchr and memcpy went through,
     * which checked the ranges' shadow for every part, had nothing to find. */
    __attribute__((no_sanitize("address", "undefined"))) static std::size_t
    text_length(const char *field, std::size_t n) {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) { /* to the first word with a zero byte */
            std::uint64_t w;
            __builtin_memcpy(&w, field + i, 8);
            if ((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull)
                break;
        }
        for (; i < n; i++)
            if (field[i] == '\0')
                return i + 1;
        return n;
    }
    static inline std::array<char, kMax> bytes_; /* one buffer for every key */
    std::size_t used_ = 0;
};

std::string_view key_of(ControlFile f, const Surroundings &around) {
    Key k(f, around);
    switch (f) {
    case ControlFile::LoopDetect:
        for (const param_entry &row : det.param_table) {
            k.text(row.paraName);
            k.text(row.paraValue);
        }
        break;
    case ControlFile::LoopLanstatus:
        k.add(det.lan_port_status);
        k.add(det.lan_port_status_8port);
        break;
    case ControlFile::Status:
        k.add(det.port_status);
        break;
    default:
        k.add(det.eth_loop_type);
        k.add(det.eth_loop_type_8port);
        break;
    }
    return k.view();
}

/* A set of keys, exact (the bytes are compared, not only their hash), in
 * storage taken once: a byte arena and an open-addressed table. Remembering a
 * key allocates nothing, so an input that reads a new state back frees what
 * it allocated (libFuzzer runs an input whose allocations outnumber its frees
 * a second time, to look for a leak). When the table or the arena is full
 * everything is forgotten, which bounds the memory. */
class KeySet {
  public:
    KeySet(std::size_t max_keys, std::size_t arena_bytes)
        : max_keys_(max_keys), slots_(std::bit_ceil(2 * max_keys)), arena_bytes_(arena_bytes),
          arena_(std::make_unique_for_overwrite<char[]>(arena_bytes)) {}

    bool contains(std::string_view key) const {
        const std::size_t h = std::hash<std::string_view>{}(key);
        for (std::size_t i = h & mask();; i = (i + 1) & mask()) {
            const Slot &s = slots_[i];
            if (s.length == 0)
                return false;
            if (s.hash == h && s.length == key.size() &&
                same_bytes(arena_.get() + s.offset, key.data(), key.size()))
                return true;
        }
    }
    /* Adds a key not in the set. */
    void insert(std::string_view key) {
        if (key.empty() || key.size() > arena_bytes_)
            return; /* an empty slot means "free"; a key that never fits is not kept */
        if (count_ >= max_keys_ || used_ + key.size() > arena_bytes_)
            clear();
        const std::size_t h = std::hash<std::string_view>{}(key);
        std::size_t i = h & mask();
        while (slots_[i].length != 0)
            i = (i + 1) & mask();
        std::memcpy(arena_.get() + used_, key.data(), key.size());
        slots_[i] = {h, static_cast<std::uint32_t>(used_), static_cast<std::uint32_t>(key.size())};
        used_ += key.size();
        count_++;
    }
    std::size_t size() const { return count_; }

  private:
    struct Slot {
        std::size_t hash = 0;
        std::uint32_t offset = 0;
        std::uint32_t length = 0; /* 0: free */
    };
    std::size_t mask() const { return slots_.size() - 1; }
    void clear() {
        std::fill(slots_.begin(), slots_.end(), Slot{});
        used_ = 0;
        count_ = 0;
    }

    std::size_t max_keys_;
    std::vector<Slot> slots_;
    std::size_t arena_bytes_;
    std::unique_ptr<char[]> arena_;
    std::size_t used_ = 0;
    std::size_t count_ = 0;
};

/* Per file, the states whose text was read back and found well formed. The
 * text is a function of the key, so reading such a state again gives the same
 * text: it is not read again. At most 16,384 per file (the parameter
 * listing's keys are the longest: a few hundred bytes, 2 KB at most). */
constexpr std::size_t kCheckedStatesMax = 1u << 14;
constexpr std::size_t kCheckedBytes = 4u << 20;
std::array<KeySet, kControlFiles> checked_states{
    KeySet(kCheckedStatesMax, kCheckedBytes), KeySet(kCheckedStatesMax, kCheckedBytes),
    KeySet(kCheckedStatesMax, kCheckedBytes), KeySet(kCheckedStatesMax, kCheckedBytes),
    KeySet(kCheckedStatesMax, kCheckedBytes)};

void check_shape(ControlFile f, unsigned piece_choice, bool always) {
    const bool eight = ZORSUPPORT_MULTI_SWITCH_EXT_VAL != 0;
    const char *path = control_path(f);
    switch (f) {
    case ControlFile::LoopDetect: {
        const std::string &text = read_whole(f, path, piece_choice, always);
        /* Built in one string, taken once for every call. */
        static std::string expect;
        expect.assign("index paraName paraValue\n");
        for (int i = 0; i < PARAM_COUNT; i++) {
            const param_entry &row = det.param_table[i];
            FUZZ_CHECK(std::memchr(row.paraValue, '\0', PARAM_VALUE_LEN) != nullptr,
                       "row %d value is not terminated", i);
            const std::string_view value = row.paraValue;
            for (char c : value)
                FUZZ_CHECK(c != '\n' && c != ' ' && c != '\t', "row %d value holds a blank: \"%s\"",
                           i, row.paraValue);
            static_assert(PARAM_COUNT <= 10, "one digit per row index");
            expect += static_cast<char>('0' + i);
            expect += "  ";
            expect += row.paraName;
            expect += '=';
            expect += value;
            expect += '\n';
        }
        FUZZ_CHECK(text == expect, "%s reads \"%s\", expected \"%s\"", path, text.c_str(),
                   expect.c_str());
        break;
    }
    case ControlFile::LoopLanstatus: {
        const std::string &text = read_whole(f, path, piece_choice, always);
        char expect[160];
        if (eight) {
            const s32 *s = det.lan_port_status_8port;
            std::snprintf(expect, sizeof expect, "%d  %d  %d  %d  %d  %d  %d  %d\n", s[0], s[1],
                          s[2], s[3], s[4], s[5], s[6], s[7]);
        } else {
            const s32 *s = det.lan_port_status;
            std::snprintf(expect, sizeof expect, "%d  %d  %d  %d %d\n", s[0], s[1], s[2], s[3],
                          s[4]);
        }
        FUZZ_CHECK(text == expect, "%s reads \"%s\", expected \"%s\"", path, text.c_str(), expect);
        break;
    }
    case ControlFile::Status: {
        const std::string &text = read_whole(f, path, piece_choice, always);
        expect_digits_line(text, path, 8, "01");
        FUZZ_CHECK(text.compare(0, 8, det.port_status, 8) == 0,
                   "%s reads \"%s\", port_status \"%.8s\"", path, text.c_str(), det.port_status);
        break;
    }
    default: {
        const std::string &text = read_whole(f, path, piece_choice, always);
        const std::size_t n = eight ? 8 : 4;
        expect_digits_line(text, path, n, "012");
        const char *types = eight ? det.eth_loop_type_8port : det.eth_loop_type;
        FUZZ_CHECK(text.compare(0, n, types, n) == 0, "%s reads \"%s\"", path, text.c_str());
        break;
    }
    }
}

constexpr std::array<ControlFile, 4> kReadable = {
    ControlFile::LoopDetect, ControlFile::LoopLanstatus, ControlFile::Status, ControlFile::Status2};

/* What the last read-back saw besides the detector's state. */
Surroundings last_read_back;
/* Whether f's text is made of the same fields in det and in `then` (a copy
 * of det): the fields key_of reads, compared whole, and its entry pointer. */
bool same_fields(ControlFile f, const unsigned char *then) {
    auto same = [then](const auto &field) {
        const auto offset =
            static_cast<std::size_t>(reinterpret_cast<const unsigned char *>(&field) -
                                     reinterpret_cast<const unsigned char *>(&det));
        return same_bytes(&field, then + offset, sizeof field);
    };
    if (!same(det.proc_entries[static_cast<int>(f)]))
        return false;
    switch (f) {
    case ControlFile::LoopDetect:
        return same(det.param_table);
    case ControlFile::LoopLanstatus:
        return same(det.lan_port_status) && same(det.lan_port_status_8port);
    case ControlFile::Status:
        return same(det.port_status);
    default:
        return same(det.eth_loop_type) && same(det.eth_loop_type_8port);
    }
}

void check_one(ControlFile f, unsigned piece_choice, const Surroundings &around) {
    KeySet &checked = checked_states[static_cast<std::size_t>(f)];
    const std::string_view key = key_of(f, around); /* valid until the next key_of */
    if (checked.contains(key))
        return;
    check_shape(f, piece_choice, false);
    checked.insert(key);
}

/* Each file read back unless its key is the one it had when the detector's
 * state was `then` and the surroundings `then_around`: its fields the same
 * (same_fields), and the layout and its registration. A key that was read
 * back once reads the same again. */
void check_changed_since(const unsigned char *then, const Surroundings &then_around,
                         unsigned piece_choice) {
    const Surroundings now = surroundings();
    for (ControlFile f : kReadable)
        if (!now.same_for(f, then_around) || !same_fields(f, then))
            check_one(f, piece_choice, now);
    last_read_back = now;
}

/* The state and surroundings check_read_shapes() last saw, to be compared
 * with at its next call (an input's first read-back, after its boot). */
struct FullReadBack {
    detector_state state;
    Surroundings around;
    bool taken = false;
};
FullReadBack last_full;
} // namespace

void check_read_shapes(unsigned piece_choice) {
    if (last_full.taken) {
        check_changed_since(reinterpret_cast<const unsigned char *>(&last_full.state),
                            last_full.around, piece_choice);
    } else {
        const Surroundings now = surroundings();
        for (ControlFile f : kReadable)
            check_one(f, piece_choice, now);
        last_read_back = now;
    }
    save_state(&last_full.state);
    last_full.around = last_read_back;
    last_full.taken = true;
}

void check_read_shapes_since(const void *seen, unsigned piece_choice) {
    check_changed_since(static_cast<const unsigned char *>(seen), last_read_back, piece_choice);
}

void check_read_shapes_now(unsigned piece_choice) {
    for (ControlFile f : kReadable)
        check_shape(f, piece_choice, true);
    last_read_back = surroundings();
}

std::size_t read_piece_size(unsigned piece_choice) {
    return kPieceSizes[piece_choice % kPieceSizes.size()];
}

/* ---- invariants ---------------------------------------------------------------------- */
/* Both ranges are whole objects of sizeof det bytes: nothing for the
 * sanitizers to find here. Word by word, no early exit. */
bool state_is(const void *copy) {
    return same_bytes(copy, &det, sizeof det);
}

bool same_bytes(const void *a, const void *b, std::size_t n) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? same_bytes_avx2(a, b, n) : same_bytes_plain(a, b, n);
}

/* Word by word, where the compiler may not make the loop a call of memcpy
 * (which the interceptor would take). */
__attribute__((no_sanitize("address", "undefined"), no_builtin("memcpy"))) void
copy_bytes(void *to, const void *from, std::size_t n) {
    auto *t = static_cast<unsigned char *>(to);
    const auto *f = static_cast<const unsigned char *>(from);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        __builtin_memcpy(&w, f + i, 8);
        __builtin_memcpy(t + i, &w, 8);
    }
    for (; i < n; i++)
        t[i] = f[i];
}

/* Both ranges are whole objects of sizeof det bytes. */
void save_state(void *copy) {
    copy_bytes(copy, &det, sizeof det);
}

/* ---- invariants ---------------------------------------------------------------------- */
bool port_awake(u32 p) {
    if (ZORSUPPORT_VESKO_VAL == 0)
        return true;
    // Ports count from 1, so p must not be 0; the range test on the left keeps p - 1 inside the
    // array and calls ports beyond the layout awake.
    if (ZORSUPPORT_MULTI_SWITCH_EXT_VAL != 0)
        return p > MAX_LAN_PORTS || det.sleep_lanport_st_8port[p - 1] != 0;
    return p > DEFAULT_LAYOUT_FLAGS || det.sleep_lanport_st[p - 1] != 0;
}

void check_port_invariants(bool recovery_must_be_pending) {
    const u8 stats = det.lan_port_stats;
    FUZZ_CHECK(det.port_status[8] == '\0', "port_status lost its terminator");
    // Bit p - 1 and character p - 1 describe the same port: lan_port_stats 0x05 requires
    // "10100000".
    for (u32 p = 1; p <= MAX_LAN_PORTS; p++) {
        const bool shut = (stats >> (p - 1)) & 1;
        const char c = det.port_status[p - 1];
        FUZZ_CHECK(c == (shut ? '1' : '0'),
                   "port %u: port_status '%c' but lan_port_stats 0x%02x (\"%.8s\")", p, c, stats,
                   det.port_status);
    }
    FUZZ_CHECK(det.eth_loop_type[4] == '\0' && det.eth_loop_type_8port[8] == '\0',
               "a loop-type text lost its terminator");
    for (int i = 0; i < 4; i++)
        FUZZ_CHECK(det.eth_loop_type[i] >= '0' && det.eth_loop_type[i] <= '2',
                   "eth_loop_type \"%s\"", det.eth_loop_type);
    for (int i = 0; i < 8; i++)
        FUZZ_CHECK(det.eth_loop_type_8port[i] >= '0' && det.eth_loop_type_8port[i] <= '2',
                   "eth_loop_type_8port \"%s\"", det.eth_loop_type_8port);

    if (!recovery_must_be_pending)
        return;
    // One timer serves all ports, so a single shut and awake port requires it to be pending; a
    // shut port that sleeps does not.
    for (u32 p = 1; p <= MAX_LAN_PORTS; p++)
        if (((stats >> (p - 1)) & 1) && port_awake(p))
            FUZZ_CHECK(timer_pending(&det.loop_cancel_timer),
                       "port %u is shut and awake but no recovery is pending (stats 0x%02x)", p,
                       stats);
}

} // namespace fuzzcheck
