/* frame_pool.cpp - the LAN's frame buffers and the references to them.
 *
 * Kept apart from lan.cpp because this is where a frame's bytes are copied
 * in from the sender's memory (a packet buffer the module sent, a fuzz
 * input, a test's frame): the fuzz build compiles lan.cpp without
 * AddressSanitizer, and every read of memory the LAN does not own happens
 * here, checked (see backends/sim/CMakeLists.txt). */
#include "sim/lan.hpp"

#include <stdexcept>

namespace sim {

/* ---- frame buffers ---------------------------------------------------------------- */
struct FrameRef::Buffer {
    Bytes bytes;
    std::atomic<long> refs{0};
    FramePool *pool = nullptr;
};

const Bytes &FrameRef::operator*() const {
    return buf_->bytes;
}

long FrameRef::use_count() const {
    return buf_ ? buf_->refs.load(std::memory_order_acquire) : 0;
}

Bytes &FrameRef::unique_bytes() {
    if (use_count() != 1)
        throw std::logic_error("frame bytes written while other copies hold them");
    return buf_->bytes;
}

void FrameRef::retain() {
    if (buf_)
        buf_->refs.fetch_add(1, std::memory_order_relaxed);
}

void FrameRef::release() {
    if (buf_ && buf_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        buf_->pool->put(buf_);
    buf_ = nullptr;
}

FramePool::~FramePool() {
    for (FrameRef::Buffer *b : spare_)
        delete b;
}

FrameRef::Buffer *FramePool::take() {
    FrameRef::Buffer *b = nullptr;
    {
        std::lock_guard lock(mutex_);
        ++lent_;
        if (!spare_.empty()) {
            b = spare_.back();
            spare_.pop_back();
        }
    }
    if (b == nullptr) {
        b = new FrameRef::Buffer;
        b->pool = this;
    }
    b->refs.store(1, std::memory_order_relaxed);
    return b;
}

void FramePool::put(FrameRef::Buffer *b) {
    {
        std::lock_guard lock(mutex_);
        --lent_;
        if (spare_.size() < kMaxSpare && b->bytes.capacity() <= kMaxSpareRoom) {
            if (spare_.capacity() == 0)
                spare_.reserve(kMaxSpare);
            spare_.push_back(b);
            return;
        }
    }
    delete b;
}

FrameRef FramePool::make(std::span<const u8> bytes) {
    FrameRef::Buffer *b = take();
    b->bytes.assign(bytes.begin(), bytes.end());
    return FrameRef(b);
}

FrameRef FramePool::make(Bytes &&bytes) {
    FrameRef::Buffer *b = take();
    b->bytes = std::move(bytes);
    return FrameRef(b);
}

std::size_t FramePool::spare() const {
    std::lock_guard lock(mutex_);
    return spare_.size();
}

std::size_t FramePool::lent() const {
    std::lock_guard lock(mutex_);
    return lent_;
}

} // namespace sim
