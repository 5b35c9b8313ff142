/* proc.hpp - the host kernel's proc entries and user copies, host side.
 *
 * Entries live in a registry keyed by their path ("kelvra/loop_detect" for
 * create_proc_entry("kelvra/loop_detect", 0, NULL); a parent's path is put in
 * front with a '/'). A file is read as the kernel's classic read path does:
 * each read() of `user_chunk` bytes calls the read handler with a fresh
 * 4096-byte page in blocks of at most 3072 bytes until the chunk is full, the
 * handler sets eof or returns 0, and the reader calls read() again until it
 * returns 0. The handler's *start is honoured in the kernel's three ways:
 * null (data at offset off within the page), a small token below the page
 * (data at the page start, offset advanced by the token) or a pointer into the
 * page (data there, offset advanced by the bytes taken). A file is written as
 * `echo TEXT > file` does: the bytes of TEXT and a newline in one write()
 * call; the handler gets that user buffer and count, and copy_from_user can
 * only reach inside that buffer, as a user mapping would.
 *
 * A path that does not exist reads and writes -ENOENT; a file without a read
 * or write handler answers -EIO.
 */
#pragma once

#include "platform.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host_kernel {

/* One call of a read handler during a read. */
struct ProcHandlerCall {
    long offset;
    int count;
    int result;
    bool eof;
    enum class Start { Null, Token, InPage } start;
    long start_value; /* token value, or offset of *start within the page */
};

struct ProcRead {
    int error = 0; /* 0, or the negative errno of the failing read() */
    std::string text;
    std::vector<ProcHandlerCall> calls;
    int reads = 0; /* read() calls made, the final one returning 0 included */
    bool ok() const { return error == 0; }
};

ProcRead read_proc_file(std::string_view path, std::size_t user_chunk = 4096);
/* The same read into `out`, whose fields are all replaced: a caller that
 * reads again and again keeps the storage of its text and calls. */
void read_proc_file(std::string_view path, std::size_t user_chunk, ProcRead &out);
/* echo-style write: text + "\n". Returns the handler's result or -errno. */
int write_proc_file(std::string_view path, std::string_view text);
/* The bytes as given, nothing added. */
int write_proc_file_raw(std::string_view path, std::span<const char> bytes);

bool proc_exists(std::string_view path);
u32 proc_mode(std::string_view path);
std::vector<std::string> proc_paths(); /* sorted */
/* A number that changes whenever the set of registered paths may have: an
 * entry created or removed, a snapshot restored, a reset. While it stays the
 * same, proc_exists answers as before for every path. */
std::uint64_t proc_generation();

struct ProcEvent {
    enum class Kind { Created, CreateFailed, Removed, RemoveMissing } kind;
    std::string path;
    bool operator==(const ProcEvent &) const = default;
};
/* Every create_proc_entry and remove_proc_entry, in order. */
std::vector<ProcEvent> proc_events();

/* create_proc_entry for this path returns null until cleared. */
void fail_proc_create(std::string_view path, bool on = true);

/* copy_from_user: the nth call from now copies nothing (1 = the next call);
 * 0 cancels. fail_all makes every call fail until cleared. */
void fail_copy_from_user_nth(unsigned n);
void fail_copy_from_user_all(bool on);
std::uint64_t copy_from_user_calls();

void reset_proc();

} // namespace host_kernel
