/*
 * Tests of the Error value: the empty error, wrapping chains and the kind tests that search them,
 * identity versus equal text, typed lookup with As, and the fixed texts and time-out flags of the
 * sentinels. CodeError is a test-only ErrorImpl carrying an int, so As has a concrete type to
 * find.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace brivola::base {
namespace {

class CodeError : public ErrorImpl {
 public:
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, EmptyMeansNoErrorAndPrintsNil) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "<nil>");
  EXPECT_FALSE(e.Timeout());
  EXPECT_TRUE(e.Is(Error()));
  EXPECT_FALSE(e.Is(ErrEOF()));
}

TEST(Error, WrappingKeepsCauseForKindTests) {
  // Two levels of wrapping: the outer text joins all three messages with ": ". Is, Timeout and
  // Cause must still reach both the sentinel and the middle error.
  Error inner = Wrapf(ErrTimeout(), "read %s", "x");
  Error outer = Wrapf(inner, "mux: transport read");
  EXPECT_EQ(outer.Text(), "mux: transport read: read x: i/o timeout");
  EXPECT_TRUE(outer.Is(ErrTimeout()));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(outer.Is(ErrEOF()));
  EXPECT_TRUE(outer.Timeout());
  EXPECT_EQ(outer.Cause(), inner);
}

TEST(Error, SameTextIsNotTheSameError) {
  EXPECT_FALSE(NewError("EOF").Is(ErrEOF()));
  EXPECT_TRUE(ErrEOF().Is(ErrEOF()));
}

TEST(Error, AsFindsTypedErrorInChain) {
  Error typed(std::make_shared<CodeError>(7));
  // WithCause keeps "outer text" exactly, unlike Wrapf, yet As must still find the CodeError one
  // link down.
  Error wrapped = WithCause("outer text", typed);
  EXPECT_EQ(wrapped.Text(), "outer text");
  ASSERT_NE(wrapped.As<CodeError>(), nullptr);
  EXPECT_EQ(wrapped.As<CodeError>()->code, 7);
  EXPECT_EQ(ErrEOF().As<CodeError>(), nullptr);
}

TEST(Error, SentinelTextsAndTimeoutKinds) {
  struct Case {
    const Error& err;
    const char* text;
    bool timeout;
  } cases[] = {
      {ErrEOF(), "EOF", false},
      {ErrUnexpectedEOF(), "unexpected EOF", false},
      {ErrClosed(), "use of closed network connection", false},
      {ErrTimeout(), "i/o timeout", true},
      {ErrCanceled(), "context canceled", false},
      {ErrDeadlineExceeded(), "context deadline exceeded", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text);
    EXPECT_EQ(c.err.Timeout(), c.timeout) << c.text;
  }
  EXPECT_EQ(Errorf("mux: unknown frame type 0x%02x", 7).Text(), "mux: unknown frame type 0x07");
}

}  // namespace
}  // namespace brivola::base
