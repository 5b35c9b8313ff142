/* checks.hpp - what the fuzz targets hold the module to: a reference verdict
 * for a received frame written from the classifier's rules, the result a
 * control-file write must give, the shape of every control-file text, and
 * the invariants between the detector's port words. A failed check prints
 * what was wrong and aborts, which libFuzzer records as a crash. */
#pragma once

#include "detector/state.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace fuzzcheck {

[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define FUZZ_CHECK(cond, ...)                                                                      \
    do {                                                                                           \
        if (!(cond))                                                                               \
            ::fuzzcheck::fail(__VA_ARGS__);                                                        \
    } while (0)

/* ---- hardware profiles -----------------------------------------------------
 * SoC register values that select a profile, each with the profile the
 * strapping rules give it, both strap banks and every bonding option. */
struct ProfileStrap {
    u32 bonding;
    u32 chip;
    u32 strap;
    hw_profile profile;
    const char *name;
};
std::span<const ProfileStrap> profile_straps();

/* ---- the classifier's verdict ------------------------------------------------ */
struct ClassifierView {
    hw_profile profile;
    bool eight_port;
    u32 enable;
    u16 ethertype;
    u8 smac[ETH_ALEN];
    s32 accept[MAX_LAN_PORTS]; /* acceptance flags of the current layout */
    u32 detect_mask;
    u32 shut_mask;
};
ClassifierView classifier_view(hw_profile profile); /* from det and the layout flag */

struct Verdict {
    bool consumed = false;
    u32 source = 0;
    u32 ingress = 0;
    u32 shut = 0; /* port the frame shuts, 0 none */
    char loop_type = 0;
};
Verdict expected_verdict(const ClassifierView &v, std::span<const u8> frame, u32 cb_word);

/* ---- control files ------------------------------------------------------------ */
enum class ControlFile { LoopDetect, LoopLanstatus, OperateLanport, Status, Status2 };
constexpr int kControlFiles = 5;
const char *control_path(ControlFile f);

/* What a write of `bytes` must return, given the gateway it goes to. */
struct WriteExpectation {
    int result;
    bool changes_nothing; /* a rejected or no-op write: the detector stays as it was */
    bool usage;           /* the handler must log a usage line */
};
WriteExpectation expected_write(ControlFile f, std::span<const char> bytes, bool copy_fails);

/* Text the handler sees: at most 1023 bytes, up to the first NUL. */
std::string handler_text(std::span<const char> bytes);

/* The same text in a buffer of its own, terminated: no allocation. */
class HandlerText {
  public:
    explicit HandlerText(std::span<const char> bytes);
    const char *c_str() const { return text_; }
    std::string_view view() const { return {text_, size_}; }

  private:
    char text_[1024];
    std::size_t size_;
};

/* What the reference read from a writable file's text: the row or port
 * number, and the value (a word for the parameter file, a number for the
 * port files). `scanned` is false when it read nothing: a write refused
 * before its text is looked at. */
struct WriteReading {
    bool scanned = false;
    int first = 0;
    int number = 0;
    char word[256] = "";
};
/* expected_write() for the handler's text already made, saying what it read
 * from it: a check of the write's effect takes the same numbers and word
 * from `reading` instead of scanning the text a second time. */
WriteExpectation expected_write(ControlFile f, std::span<const char> bytes, const HandlerText &text,
                                bool copy_fails, WriteReading &reading);

/* Every readable file's text has its one shape, read whole; and the same
 * text comes out read in pieces of a few bytes. check_read_shapes() skips a
 * state whose files it has already read back (same parameter texts, flags,
 * port words, loop types, layout and entries): the files are made of nothing
 * else. A file whose fields are byte for byte those of the state at its
 * previous call (and its registration and the layout as then) is not looked
 * up at all. Of the read in pieces it makes one per file, text length and piece
 * size: how the pieces are handed out is the read protocol's offset
 * arithmetic, which sees the length, the offset and the count, and the text
 * is the one the whole read has just checked. `piece_choice` (its low four
 * bits) picks the piece size: 0 is 7 bytes, the others 1 to 255
 * (read_piece_size). check_read_shapes_now() always reads, whole and in
 * pieces. Abort with the text when a check fails. */
void check_read_shapes(unsigned piece_choice = 0);
void check_read_shapes_now(unsigned piece_choice = 0);
/* check_read_shapes() where `seen` (sizeof det bytes) is the detector's state
 * as the last call of these saw it: a file whose fields are the same in both
 * (and its registration in the kernel and the layout flag as they were then)
 * reads as that call found it, and is not looked at again. */
void check_read_shapes_since(const void *seen, unsigned piece_choice = 0);
std::size_t read_piece_size(unsigned piece_choice);

/* ---- invariants ------------------------------------------------------------------ */
/* port_status mirrors lan_port_stats, loop types are '0'/'1'/'2', texts are
 * terminated, and every shut port that is awake has its recovery pending. */
void check_port_invariants(bool recovery_must_be_pending);

/* Whether `copy` (sizeof det bytes) holds what the detector's state holds
 * now, byte for byte: memcmp's answer, without the sanitizers' interceptor,
 * which for every frame or write checked both ranges' shadow and handed the
 * bytes to libFuzzer as a comparison the input made. */
bool state_is(const void *copy);
/* Copies the detector's state into `copy` (sizeof det bytes), likewise
 * without the interceptor, which checked both whole objects' shadow. */
void save_state(void *copy);
/* Whether n bytes at a and b are equal, and n bytes copied from `from` to
 * `to`: memcmp's answer and memcpy's work without the sanitizers'
 * interceptors, for ranges the caller owns whole (the harness's own frames,
 * copies and bookkeeping), where they have nothing to find. */
bool same_bytes(const void *a, const void *b, std::size_t n);
void copy_bytes(void *to, const void *from, std::size_t n);

/* Sleep state of port p in the current layout, true when p has none. */
bool port_awake(u32 p);

} // namespace fuzzcheck
