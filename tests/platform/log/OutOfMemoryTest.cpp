// A log destination that fails because memory ran out: writing the line must not end the process,
// so the logger's report of that failure may allocate nothing. This binary's operator new fails
// on request, on the requesting thread only, as an exhausted heap would.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/log/Log.hpp"

namespace {

thread_local bool heapExhausted = false;

void* allocate(std::size_t size) {
    if (heapExhausted) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace platform::log;

// Fails as a destination does when the heap runs out under it: with an error whose text was made
// before (a message longer than any string keeps without the heap), and nothing left to allocate.
class ExhaustingDestination : public Destination {
public:
    using Destination::Destination;
    std::runtime_error failure{"the remote collector could not buffer the line: out of memory"};

protected:
    void write(const Record&, const std::string&) override {
        if (exhausted_) return;
        exhausted_ = true;
        heapExhausted = true;
        throw failure;
    }

private:
    bool exhausted_ = false;
};

TEST(LogOutOfMemory, ADestinationFailingForWantOfMemoryLosesOnlyTheLine) {
    Logger logger("PipeKit");
    const auto exhausting = std::make_shared<ExhaustingDestination>("exhausting");
    const auto after = std::make_shared<CapturingDestination>("after");
    logger.add(exhausting);
    logger.add(after);
    testing::internal::CaptureStderr();
    logger.info([] { return std::string("a line long enough to need the heap for itself"); });
    heapExhausted = false;
    logger.info([] { return std::string("a line written once memory is back"); });
    const auto reported = testing::internal::GetCapturedStderr();

    EXPECT_NE(reported.find(R"(destination "exhausting" of logger "PipeKit" failed (the remote collector could not buffer the line: out of memory))"),
              std::string::npos)
        << reported;
    // The destination after it could not take the first line either (the heap was still gone),
    // and is reported once; the next line reaches it.
    ASSERT_EQ(after->lines().size(), 1u);
    EXPECT_NE(after->lines()[0].find("a line written once memory is back"), std::string::npos);
}

}  // namespace
