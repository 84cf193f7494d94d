// Visual preparation through the real server on the tiny synthetic model:
// a frame prepared ahead, its status, the prepared completion that skips the
// encoder, the refusals around it, cancellation and the 30 s limit. One
// server serves the whole suite; every case leaves it without a live job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "src/image/sha256.h"
#include "src/image/testing/base64_encode.h"
#include "tests/http_client.h"
#include "tests/tiny_server.h"

namespace tarn::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

using Clock = std::chrono::steady_clock;

// Every key and binding in this suite names this one session, so the cases differ only by event id
// and generation.
constexpr char kSession[] = "e2e-session";

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The sample frame as the camera sent it, and the same picture encoded again.
std::string Frame() { return SampleImageBytes(".jpg"); }
// Decoding and encoding again at quality 70 keeps the picture but changes the bytes, and so the
// SHA-256 that a binding carries. That makes it a frame that looks right and must still be
// refused.
std::string ReencodedFrame() {
  const std::string frame = Frame();
  const cv::Mat decoded =
      cv::imdecode(std::vector<uchar>(frame.begin(), frame.end()), cv::IMREAD_COLOR);
  std::vector<uchar> again;
  cv::imencode(".jpg", decoded, again, {cv::IMWRITE_JPEG_QUALITY, 70});
  return std::string(again.begin(), again.end());
}

// A preparation of `frame` for the wake event `event`, in generation
// `generation` of the suite's session, and the completion that claims it.
struct Preparation {
  // `event` is moved into event_id before the body runs, so the body must read the member; the
  // parameter may be empty by then.
  Preparation(std::string event, uint64_t generation, const std::string& frame,
              std::string mime = "image/jpeg")
      : event_id(std::move(event)), source_generation(generation) {
    // The digest covers the raw image bytes, not their base64 text or the data URL. The two
    // generations are consecutive: a source generation of 10 binds the job to a completion in
    // generation 11.
    binding = {{"session_id", kSession},
               {"event_id", event_id},
               {"frame_id", "frame-1"},
               {"camera_instance_id", "cam-0"},
               {"image_sha256", Sha256(Bytes(frame))},
               {"source_generation", source_generation},
               {"final_generation", source_generation + 1},
               {"epoch", 1}};
    // The turn id is "prep-" and the first 32 characters of the event id's digest, so it depends
    // on the event alone: the same event in another generation keeps its turn id.
    key = {{"session_id", kSession},
           {"generation", source_generation},
           {"turn_id", "prep-" + Sha256(Bytes(event_id)).substr(0, 32)}};
    // The MIME type appears only here; neither the key nor the binding mentions it.
    image = "data:" + mime + ";base64," + Base64Of(frame);
  }

  static std::string Base64Of(const std::string& bytes) { return Base64Encode(Bytes(bytes)); }

  std::string Body() const {
    return nlohmann::json{{"key", key}, {"binding", binding}, {"image", image}}.dump();
  }
  // Identity of the completion that may claim the job. It has to agree with the binding's
  // final_generation, and its turn id is that number as text: source generation 10 gives
  // generation 11 and turn id "11". The preparation's own key stays in generation 10.
  nlohmann::json CompletionKey() const {
    const uint64_t final_generation = source_generation + 1;
    return {{"session_id", kSession},
            {"generation", final_generation},
            {"turn_id", std::to_string(final_generation)}};
  }

  std::string event_id;
  uint64_t source_generation;
  nlohmann::json binding;
  nlohmann::json key;
  std::string image;
};

// Headers are derived from the same key object that goes into the body, so the two cannot
// disagree. A key without one of the three members, or with one of another type, throws instead of
// sending a wrong header.
std::vector<std::string> IdentityHeaders(const std::string& instance, const nlohmann::json& key) {
  return {"X-Service-Instance: " + instance,
          "X-Session-Id: " + key["session_id"].get<std::string>(),
          "X-Turn-Id: " + key["turn_id"].get<std::string>(),
          "X-Generation: " + std::to_string(key["generation"].get<uint64_t>())};
}

// Tests compare this with the whole parsed reply, so an additional member in an error body fails
// them as well as a wrong code or message.
nlohmann::json ErrorBody(const std::string& code, const std::string& message) {
  return {{"error", {{"code", code}, {"message", message}}}};
}

// Server and instance id are static because starting a server is costly and the suite shares one.
// A derived fixture uses the same two variables; this works because GoogleTest tears one suite
// down before it sets up the next.
class PreparationEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TinyServer({"--enable_visual_prepare"});
    // Identity headers must name the running instance, so its id is read again after each server
    // start rather than assumed.
    instance_ = nlohmann::json::parse(
                    Exchange(server_->port(), BuildRequest("GET", "/health")).body)["instance_id"]
                    .get<std::string>();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static HttpReply Send(std::string_view method, std::string_view target, std::string_view body,
                        const std::vector<std::string>& headers) {
    return Exchange(server_->port(), BuildRequest(method, target, body, headers));
  }
  static nlohmann::json Health() {
    return nlohmann::json::parse(Send("GET", "/health", "", {}).body);
  }

  // POST /v1/vlm/prepare; the reply's "prepared" reference on 202.
  static HttpReply Prepare(const Preparation& p) {
    return Send("POST", "/v1/vlm/prepare", p.Body(), IdentityHeaders(instance_, p.key));
  }
  // Asks with the preparation's key, also after a completion has claimed the job. A job that was
  // consumed, cancelled, expired or failed still answers 200; how it ended is told by "state"
  // alone.
  static nlohmann::json Status(const Preparation& p, const nlohmann::json& reference) {
    const HttpReply reply = Send("GET", "/v1/vlm/prepared/" + reference["token"].get<std::string>(),
                                 "", IdentityHeaders(instance_, p.key));
    EXPECT_EQ(reply.status, 200) << reply.raw;
    return nlohmann::json::parse(reply.body);
  }
  // Polls the status until the job has left "PREPARING".
  static nlohmann::json AwaitPrepared(const Preparation& p, const nlohmann::json& reference) {
    // On timeout the last status is returned, still "PREPARING", so the caller's own check of the
    // state reports the failure instead of the loop running on.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    nlohmann::json status = Status(p, reference);
    while (status["state"] == "PREPARING" && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      status = Status(p, reference);
    }
    return status;
  }
  // Prepares `p` and waits until it is "READY"; returns the reference.
  static nlohmann::json PrepareReady(const Preparation& p) {
    // GoogleTest's ASSERT macros only work in functions returning void, so a helper that returns
    // the reference has to use EXPECT.
    const HttpReply reply = Prepare(p);
    EXPECT_EQ(reply.status, 202) << reply.raw;
    const nlohmann::json reference = nlohmann::json::parse(reply.body)["prepared"];
    EXPECT_EQ(AwaitPrepared(p, reference)["state"], "READY");
    return reference;
  }

  // The image is a parameter of its own so that a test can pair a valid reference with other
  // bytes. Body and headers carry the completion's key, while the reference still holds the
  // preparation's.
  static HttpReply PreparedCompletion(const Preparation& p, const nlohmann::json& reference,
                                      const std::string& image) {
    const nlohmann::json body = {{"prompt", "What is in this picture?"},
                                 {"image", image},
                                 {"max_tokens", 4},
                                 {"key", p.CompletionKey()},
                                 {"prepared", reference}};
    return Send("POST", "/v1/vlm/completions", body.dump(),
                IdentityHeaders(instance_, p.CompletionKey()));
  }
  // Sends neither key nor identity headers, which makes it an anonymous request; it serves to
  // probe whether the service accepts ordinary work.
  static HttpReply PlainCompletion() {
    const nlohmann::json body = {{"prompt", "What is in this picture?"},
                                 {"image", SampleImageDataUrl(".jpg")},
                                 {"max_tokens", 2}};
    return Send("POST", "/v1/vlm/completions", body.dump(), {});
  }

  // The data of an event-stream reply's done event (identified streams).
  static nlohmann::json DoneData(const HttpReply& reply) {
    const std::vector<std::string> events = SplitEvents(reply.body);
    EXPECT_GE(events.size(), 2u) << reply.body;
    // Without this return, size() - 2 would wrap around for a shorter stream and index far outside
    // the vector.
    if (events.size() < 2) return {};
    EXPECT_EQ(events.back(), "data: [DONE]");
    const std::string& done = events[events.size() - 2];
    EXPECT_THAT(done, StartsWith("event: done\ndata: "));
    // 18 is the length of "event: done\ndata: ": 11 characters, the newline, and 6 more.
    return nlohmann::json::parse(done.substr(18));
  }

  static TinyServer* server_;
  static std::string instance_;
};

TinyServer* PreparationEndToEndTest::server_ = nullptr;
std::string PreparationEndToEndTest::instance_;

TEST_F(PreparationEndToEndTest, HealthHasThePreparationMembers) {
  const nlohmann::json health = Health();
  // An exact count: a member added to or dropped from /health with preparation enabled must be
  // reflected here.
  EXPECT_EQ(health.size(), 13u) << health;
  EXPECT_EQ(health["visual_prepare_version"], 1);
  EXPECT_EQ(health["prepared_count"], 0);
}

TEST_F(PreparationEndToEndTest, PreparedCompletionSkipsTheEncoder) {
  const Preparation p("wake-1", 10, Frame());
  const HttpReply accepted = Prepare(p);
  ASSERT_EQ(accepted.status, 202) << accepted.raw;
  EXPECT_EQ(accepted.Header("X-Turn-Id"), p.key["turn_id"]);
  EXPECT_EQ(accepted.Header("X-Service-Instance"), instance_);
  const nlohmann::json reference = nlohmann::json::parse(accepted.body)["prepared"];
  EXPECT_EQ(reference["binding"], p.binding);
  EXPECT_EQ(reference["prepare_key"], p.key);
  EXPECT_EQ(reference["instance_id"], instance_);

  const nlohmann::json ready = AwaitPrepared(p, reference);
  ASSERT_EQ(ready["state"], "READY") << ready;
  // The product is 1,720,320 bytes. The done event below has to report the same figure, and the
  // status drops to 0 once the features are released.
  EXPECT_EQ(ready["feature_bytes"], 280u * 1536u * 4u);
  EXPECT_EQ(ready["unclaimed"], true);
  EXPECT_EQ(ready["prepared"], reference);
  // Equal timestamps pass; only a reversed order of acceptance, encoder start and encoder end
  // fails.
  EXPECT_LE(ready["prepare_accepted_ns"].get<int64_t>(), ready["vision_start_ns"].get<int64_t>());
  EXPECT_LE(ready["vision_start_ns"].get<int64_t>(), ready["vision_end_ns"].get<int64_t>());
  const nlohmann::json health = Health();
  EXPECT_EQ(health["prepared_count"], 1);
  // A waiting job does not count as busy, yet the plain completion below gets 409. A client
  // therefore cannot conclude from "busy" alone that it will be served; prepared_count matters
  // too.
  EXPECT_EQ(health["busy"], false);

  // A ready job keeps plain completions out.
  const HttpReply busy = PlainCompletion();
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(nlohmann::json::parse(busy.body),
            ErrorBody("service_busy", "inference is still active"));

  const HttpReply completion = PreparedCompletion(p, reference, p.image);
  ASSERT_EQ(completion.status, 200) << completion.raw;
  const nlohmann::json done = DoneData(completion);
  EXPECT_EQ(done["prepared_hit"], true) << done;
  // The one vision call counted is the preparation's run. This completion spent no encoder time
  // itself, hence vision_ms 0, and the earlier run's duration is reported apart as
  // prepared_vision_ms.
  EXPECT_EQ(done["vision_calls"], 1);
  EXPECT_EQ(done["vision_ms"], 0);
  EXPECT_EQ(done["feature_bytes"], ready["feature_bytes"]);
  EXPECT_EQ(done["prepare_accepted_ns"], ready["prepare_accepted_ns"]);
  EXPECT_EQ(done["vision_end_ns"], ready["vision_end_ns"]);
  EXPECT_GT(done["prepared_vision_ms"].get<double>(), 0);
  EXPECT_EQ(done["prepared_wait_ms"], 0);  // the encoder had ended before the claim
  EXPECT_EQ(done["key"], p.CompletionKey());

  // A consumed job also ends as "CANCELLED"; "unclaimed" being false is what tells it from one
  // that ran out unused.
  const nlohmann::json consumed = Status(p, reference);
  EXPECT_EQ(consumed["state"], "CANCELLED");
  EXPECT_EQ(consumed["feature_bytes"], 0);
  EXPECT_EQ(consumed["unclaimed"], false);
  EXPECT_EQ(Health()["prepared_count"], 0);

  // The features served one completion; the reference cannot be used again.
  const HttpReply reused = PreparedCompletion(p, reference, p.image);
  EXPECT_EQ(reused.status, 409);
  EXPECT_EQ(nlohmann::json::parse(reused.body),
            ErrorBody("prepared_invalid", "preparation rejected"));
  EXPECT_EQ(PlainCompletion().status, 200);
  EXPECT_THAT(server_->ImageDirectoryEntries(), ElementsAre(".tarn-vlm.lock"));
}

TEST_F(PreparationEndToEndTest, OnlyTheVeryJpegFrameIsAccepted) {
  // A PNG frame is not prepared at all.
  const std::string png = SampleImageBytes(".png");
  // The binding is built from the PNG's own bytes, so its digest is right and the format is what
  // gets it refused. The refusal does not use up generation 20: the JPEG preparation below takes
  // the same one.
  const HttpReply refused = Prepare(Preparation("wake-png", 20, png, "image/png"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(nlohmann::json::parse(refused.body),
            ErrorBody("invalid_request", "invalid preparation binding"));

  // A completion must repeat the prepared bytes, not the same picture
  // encoded again or as PNG.
  const Preparation p("wake-2", 20, Frame());
  const nlohmann::json reference = PrepareReady(p);
  const std::string reencoded = ReencodedFrame();
  // Were the bytes equal, the first image in the loop would be a valid claim and the test would
  // prove nothing.
  ASSERT_NE(reencoded, Frame());
  for (const std::string& image : {"data:image/jpeg;base64," + Preparation::Base64Of(reencoded),
                                   "data:image/png;base64," + Preparation::Base64Of(png)}) {
    const HttpReply mismatch = PreparedCompletion(p, reference, image);
    EXPECT_EQ(mismatch.status, 400);
    EXPECT_EQ(nlohmann::json::parse(mismatch.body),
              ErrorBody("invalid_request", "prepared completion mismatch"));
  }
  // A mismatch is answered with 400 and leaves the job claimable, unlike a successful claim, which
  // consumes it.
  EXPECT_EQ(Status(p, reference)["state"], "READY");

  // The cancel endpoint ends the unclaimed job; plain completions run again.
  const std::string key_body = nlohmann::json{{"key", p.key}}.dump();
  // The second round cancels a job that is already cancelled and must get the same answer, so a
  // client may repeat the call.
  for (int i = 0; i < 2; ++i) {
    const HttpReply cancelled =
        Send("POST", "/v1/vlm/prepare/cancel", key_body, IdentityHeaders(instance_, p.key));
    EXPECT_EQ(cancelled.status, 200);
    EXPECT_EQ(cancelled.body, R"({"cancelled":true})");
  }
  const nlohmann::json status = Status(p, reference);
  EXPECT_EQ(status["state"], "CANCELLED");
  EXPECT_EQ(status["feature_bytes"], 0);
  EXPECT_EQ(PreparedCompletion(p, reference, p.image).status, 409);
  EXPECT_EQ(PlainCompletion().status, 200);
}

// The one slow case: a job nobody claims, and no request for 30 s.
TEST_F(PreparationEndToEndTest, UnclaimedJobExpiresAfterThirtySeconds) {
  const Preparation p("wake-3", 30, Frame());
  // Taken before the request is sent, so slightly earlier than the server's acceptance; the extra
  // 500 ms in the sleep leaves room for that gap.
  const auto accepted_at = Clock::now();
  const nlohmann::json reference = PrepareReady(p);
  // An absolute time, so encoding and polling count towards the 30.5 s: if the job is ready after
  // 2 s, the sleep lasts 28.5 s. The status query afterwards is the first request since then and
  // must already see the expiry.
  std::this_thread::sleep_until(accepted_at + std::chrono::milliseconds(30500));
  const nlohmann::json status = Status(p, reference);
  EXPECT_EQ(status["state"], "EXPIRED");
  EXPECT_EQ(status["feature_bytes"], 0);
  // Nobody took the job, so this stays true, and the late claim gets its own error code instead of
  // the "prepared_invalid" of a reused reference.
  EXPECT_EQ(status["unclaimed"], true);
  EXPECT_EQ(Health()["prepared_count"], 0);
  const HttpReply late = PreparedCompletion(p, reference, p.image);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(nlohmann::json::parse(late.body),
            ErrorBody("prepared_expired_unclaimed", "preparation rejected"));
  EXPECT_EQ(PlainCompletion().status, 200);
}

// A server whose runtime fails its first graph run: the preparation's
// encoder. The job ends "FAILED" without features, the service is free at
// once, and the next completion runs normally.
class PreparationFaultTest : public PreparationEndToEndTest {
 protected:
  // Hides the base's set-up but fills the base's static members, so the inherited helpers and
  // tear-down act on this server. The fault hits the first task created, so the preparation has to
  // be the first request that runs a graph.
  static void SetUpTestSuite() {
    server_ = new TinyServer({"--enable_visual_prepare"}, {"NQ_STANDIN_FAULT=infer"});
    instance_ = nlohmann::json::parse(
                    Exchange(server_->port(), BuildRequest("GET", "/health")).body)["instance_id"]
                    .get<std::string>();
  }
};

TEST_F(PreparationFaultTest, FailedEncoderRunEndsFailedAndFreesTheService) {
  const Preparation p("wake-fault", 40, Frame());
  const HttpReply accepted = Prepare(p);
  // The encoder fails only after the request was accepted, so the reply is still 202 and the
  // failure shows in the status alone.
  ASSERT_EQ(accepted.status, 202) << accepted.raw;
  const nlohmann::json reference = nlohmann::json::parse(accepted.body)["prepared"];
  const nlohmann::json status = AwaitPrepared(p, reference);
  EXPECT_EQ(status["state"], "FAILED");
  EXPECT_EQ(status["feature_bytes"], 0);
  const nlohmann::json health = Health();
  EXPECT_EQ(health["busy"], false);
  EXPECT_EQ(health["prepared_count"], 0);
  // A failed job cannot be claimed, and this refused attempt must not hinder the plain completion
  // that follows.
  EXPECT_EQ(PreparedCompletion(p, reference, p.image).status, 409);
  EXPECT_EQ(PlainCompletion().status, 200);
  EXPECT_THAT(server_->ImageDirectoryEntries(), ElementsAre(".tarn-vlm.lock"));
}

}  // namespace
}  // namespace tarn::testing
