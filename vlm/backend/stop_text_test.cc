/*
 * Drives StopText piece by piece and checks what Push lets through and what Release gives up
 * afterwards. The first three tests assert after each call, so they pin down when text is held
 * back. The table at the end runs whole piece sequences through Feed and compares only the joined
 * output and matched(). A holder stays matched once it has matched, so each test and each table
 * row builds its own.
 */
#include "backend/stop_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn {
namespace {

// Feeds `pieces` in order; returns all text let through, with what the end
// releases when nothing matched.
std::string Feed(StopText& stop, const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) out += stop.Push(piece);
  // After a match nothing is left to release, since Push empties the held text before it searches.
  if (!stop.matched()) out += stop.Release();
  return out;
}

TEST(StopTextTest, WithoutStopTextsEveryPiecePassesAtOnce) {
  StopText stop({});
  EXPECT_EQ(stop.Push("Hel"), "Hel");
  EXPECT_EQ(stop.Push("lo"), "lo");
  EXPECT_EQ(stop.Release(), "");
  EXPECT_FALSE(stop.matched());
}

TEST(StopTextTest, TextThatCouldBeginAMatchIsHeldUntilDecided) {
  StopText stop({"END"});
  EXPECT_EQ(stop.Push("it is the E"), "it is the ");  // "E" may begin "END"
  EXPECT_EQ(stop.Push("N"), "");                      // "EN" still may
  // The held "EN" is joined with "d" before the search. The comparison is case-sensitive, so no
  // end of "ENd" begins "END" and all three characters come out.
  EXPECT_EQ(stop.Push("d"), "ENd");                   // now it cannot
  EXPECT_FALSE(stop.matched());
}

TEST(StopTextTest, MatchAcrossPiecesCutsBeforeItAndSendsNothingOfIt) {
  StopText stop({"END"});
  EXPECT_EQ(stop.Push("a door E"), "a door ");
  EXPECT_EQ(stop.Push("N"), "");
  EXPECT_EQ(stop.Push("D and more"), "");
  EXPECT_TRUE(stop.matched());
  EXPECT_EQ(stop.Push("later"), "");
  EXPECT_EQ(stop.Release(), "");
}

TEST(StopTextTest, CasesOfTheRule) {
  struct Case {
    const char* name;
    std::vector<std::string> stops;
    std::vector<std::string> pieces;
    std::string sent;
    bool matched;
  };
  // In the "aab" row, two pieces leave "aa" held; the third makes "aaa", whose longest end that
  // begins the stop is "aa", so one "a" is sent before "b" completes the match.
  const Case cases[] = {
      {"match inside one piece", {"\n"}, {"one line\nsecond"}, "one line", true},
      {"match at the very start", {"x"}, {"xyz"}, "", true},
      {"earliest of several stops wins", {"world", "lo"}, {"hello world"}, "hel", true},
      {"held prefix released at the end", {"stop"}, {"a st"}, "a st", false},
      {"longest possible start is held", {"aab"}, {"a", "a", "a", "b"}, "a", true},
      {"a false start gives way to a later match", {"abc"}, {"ab", "ab", "c!"}, "ab", true},
      {"no stop at all", {"zz"}, {"plain", " text"}, "plain text", false},
      {"multi-byte stop text",
       {"\xC3\xA9t\xC3\xA9"},
       {"un \xC3\xA9", "t\xC3\xA9 chaud"},
       "un ",
       true},
      {"empty stop texts are ignored", {"", "q"}, {"abc"}, "abc", false},
  };
  for (const Case& c : cases) {
    StopText stop(c.stops);
    EXPECT_EQ(Feed(stop, c.pieces), c.sent) << c.name;
    EXPECT_EQ(stop.matched(), c.matched) << c.name;
  }
}

}  // namespace
}  // namespace tarn
