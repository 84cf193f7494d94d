/*
 * Compares what the event builders return byte for byte, so a change in escaping, number format or
 * member order shows up here. The JSON library sorts object members by name, which is why the
 * expected texts list them alphabetically. Both done events start from the same sample metrics:
 * the anonymous one keeps eight of them, the identified one carries the whole set plus its
 * identity members.
 */
#include "src/api/stream_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn {
namespace {

// Already compact and sorted, so parsing it and dumping it again gives the same text inside the
// expected events.
constexpr char kKey[] = R"({"generation":7,"session_id":"s","turn_id":"t"})";

TEST(StreamEventsTest, EndMarkerIsFourteenBytes) {
  EXPECT_EQ(kEndMarker, "data: [DONE]\n\n");
  // Six bytes of "data: ", six of "[DONE]" and two line feeds.
  EXPECT_EQ(kEndMarker.size(), 14u);
}

TEST(StreamEventsTest, TokenEventBytes) {
  // In the expected texts \\n is a backslash and an n inside the JSON string, while a bare \n ends
  // a line of the event.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Hello", "event: token\ndata: {\"text\":\"Hello\"}\n\n"},
      {"", "event: token\ndata: {\"text\":\"\"}\n\n"},
      // A line break inside a piece is escaped and never ends the data line.
      {"a\nb\r\n", "event: token\ndata: {\"text\":\"a\\nb\\r\\n\"}\n\n"},
      {"say \"hi\"\\", "event: token\ndata: {\"text\":\"say \\\"hi\\\"\\\\\"}\n\n"},
      // UTF-8 goes through unescaped.
      {"gr\xC3\xBC\xC3\x9F", "event: token\ndata: {\"text\":\"gr\xC3\xBC\xC3\x9F\"}\n\n"},
      {std::string("\x01", 1), "event: token\ndata: {\"text\":\"\\u0001\"}\n\n"},
  };
  for (const auto& [piece, expected] : cases) EXPECT_EQ(TokenEvent(piece), expected) << piece;
}

TEST(StreamEventsTest, TokenEventRefusesInvalidUtf8) {
  // 0xFF occurs nowhere in UTF-8; 0xC3 opens a two-byte sequence that here ends too early.
  EXPECT_THROW(TokenEvent("\xFF"), nlohmann::json::type_error);
  EXPECT_THROW(TokenEvent("\xC3"), nlohmann::json::type_error);
}

// The values differ from one another, so a builder that mixes up two members fails, and the
// fractions are exact in binary, so they print short.
VlmMetrics SampleMetrics() {
  VlmMetrics metrics;
  metrics.vision_ms = 1.5;
  metrics.ttft_ms = 2.25;
  metrics.decode_ms = 400;
  metrics.total_ms = 410.5;
  metrics.tokens_per_second = 50;
  metrics.prompt_tokens = 10;
  metrics.completion_tokens = 20;
  metrics.peak_rss_kib = 123456;
  metrics.finish_reason = "stop";
  metrics.prepared_hit = true;
  metrics.prepared_vision_ms = 3.5;
  metrics.prepared_wait_ms = 0.25;
  metrics.prepare_accepted_ns = 11;
  metrics.vision_start_ns = 12;
  metrics.vision_end_ns = 13;
  metrics.vision_calls = 1;
  metrics.feature_bytes = 1720320;
  return metrics;
}

TEST(StreamEventsTest, DoneEventHasEightMembers) {
  // Floating-point members keep a fraction even when whole, 400 giving 400.0, while the counts
  // print as plain integers.
  EXPECT_EQ(DoneEvent(SampleMetrics()),
            "event: done\ndata: {\"completion_tokens\":20,\"decode_ms\":400.0,"
            "\"peak_rss_kib\":123456,\"prompt_tokens\":10,\"tokens_per_second\":50.0,"
            "\"total_ms\":410.5,\"ttft_ms\":2.25,\"vision_ms\":1.5}\n\n");
}

TEST(StreamEventsTest, AnonymousErrorEvent) {
  EXPECT_EQ(AnonymousErrorEvent("engine failed\nbadly"),
            "event: error\ndata: {\"error\":{\"code\":\"internal_error\","
            "\"message\":\"engine failed\\nbadly\"}}\n\n");
  // An invalid byte in the message is replaced instead of losing the event.
  EXPECT_EQ(AnonymousErrorEvent("bad \xFF"),
            "event: error\ndata: {\"error\":{\"code\":\"internal_error\","
            "\"message\":\"bad \xEF\xBF\xBD\"}}\n\n");
}

TEST(StreamEventsTest, IdentifiedTokenEvent) {
  EXPECT_EQ(IdentifiedEvent("token", {{"text", "hi"}}, kKey, "ab-c-d", 1),
            "event: token\ndata: {\"instance_id\":\"ab-c-d\",\"key\":{\"generation\":7,"
            "\"session_id\":\"s\",\"turn_id\":\"t\"},\"kind\":\"token\",\"seq\":1,"
            "\"text\":\"hi\"}\n\n");
}

TEST(StreamEventsTest, IdentifiedEventReplacesIdentityMembers) {
  // The four identity members come in with values that must be overwritten; "code" is not one of
  // them and has to survive.
  const nlohmann::json data = {
      {"kind", "x"}, {"seq", "y"}, {"key", 5}, {"instance_id", 0}, {"code", "inference_failed"}};
  EXPECT_EQ(IdentifiedEvent("error", data, kKey, "i", 42),
            "event: error\ndata: {\"code\":\"inference_failed\",\"instance_id\":\"i\","
            "\"key\":{\"generation\":7,\"session_id\":\"s\",\"turn_id\":\"t\"},"
            "\"kind\":\"error\",\"seq\":42}\n\n");
}

TEST(StreamEventsTest, IdentifiedDoneEventHasSeventeenMetricsAndFourIdentityMembers) {
  const std::string event = IdentifiedEvent("done", MetricsJson(SampleMetrics()), kKey, "i", 3);
  const std::string prefix = "event: done\ndata: ";
  // Asserted, because cutting out the JSON below relies on this exact frame.
  ASSERT_EQ(event.substr(0, prefix.size()), prefix);
  ASSERT_EQ(event.substr(event.size() - 2), "\n\n");
  const nlohmann::json data =
      nlohmann::json::parse(event.substr(prefix.size(), event.size() - prefix.size() - 2));
  // Seventeen metrics plus kind, key, instance_id and seq.
  EXPECT_EQ(data.size(), 21u);
  EXPECT_EQ(data["kind"], "done");
  EXPECT_EQ(data["seq"], 3);
  EXPECT_EQ(data["finish_reason"], "stop");
  EXPECT_EQ(data["feature_bytes"], 1720320u);
  EXPECT_EQ(data["prepared_hit"], true);
}

}  // namespace
}  // namespace tarn
