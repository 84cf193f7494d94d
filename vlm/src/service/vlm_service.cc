// The inference service: the lease, completions on the calling thread or the
// worker, and the two halves of a visual preparation that need the backend
// and the worker (accepting the job and its encoder run); the job's states
// and transitions are PrepareJobTracker's.
#include "src/service/vlm_service.h"

#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <random>
#include <stdexcept>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "src/base/protocol_error.h"
#include "src/image/temporary_image.h"
#include "src/service/service_refusal.h"

namespace tarn {
namespace {

std::unique_ptr<VlmBackend> RequireBackend(std::unique_ptr<VlmBackend> backend) {
  if (!backend) throw std::invalid_argument("VlmService requires a backend");
  return backend;
}

UniqueFd RequireDirectory(UniqueFd directory) {
  if (!directory.valid()) throw std::invalid_argument("temporary image directory is empty");
  return directory;
}

// The directory at `path`; an empty path gives no descriptor.
UniqueFd OpenDirectory(const std::string& path) {
  if (path.empty()) return UniqueFd();
  UniqueFd directory(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) {
    throw std::invalid_argument("temporary image directory cannot be opened");
  }
  return directory;
}

std::string NewInstanceId() {
  std::random_device device;
  char text[32];
  const unsigned a = device(), b = device(), c = device();
  std::snprintf(text, sizeof(text), "%x-%x-%x", a, b, c);
  return text;
}

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Installs the backend's cancellation probe and vision timing sink for one
// run (an inference or a preparation's encoder run) and clears both however
// the run ends: they hold references to the lease or the job, which must not
// outlive the run.
class BackendHooks {
 public:
  BackendHooks(VlmBackend& backend, CancellationProbe probe, VisionTimingSink timing = {})
      : backend_(backend) {
    backend_.SetVisionTimingSink(std::move(timing));
    backend_.SetCancellationProbe(std::move(probe));
  }
  ~BackendHooks() {
    backend_.SetCancellationProbe({});
    backend_.SetVisionTimingSink({});
  }
  BackendHooks(const BackendHooks&) = delete;
  BackendHooks& operator=(const BackendHooks&) = delete;

 private:
  VlmBackend& backend_;
};

// Carries the metrics or the failure of one inference from the worker thread
// to the caller waiting for it, like a promise and its future. The worker
// hands over its only reference to a failure under the mutex, so the
// exception object is released on the caller's side, never raced by the
// worker dropping its copy.
class InferenceOutcome {
 public:
  void Finish(std::optional<VlmMetrics> metrics, std::exception_ptr failure) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    metrics_ = std::move(metrics);
    failure_ = std::move(failure);
    finished_ = true;
    finished_changed_.notify_all();
  }

  // Blocks until Finish, without a time limit; returns the metrics or
  // rethrows the failure.
  VlmMetrics Wait() EXCLUDES(mutex_) {
    std::exception_ptr failure;
    {
      MutexLock lock(mutex_);
      while (!finished_) finished_changed_.wait(lock.native());
      if (!failure_) return std::move(*metrics_);
      failure = std::move(failure_);
    }
    std::rethrow_exception(failure);
  }

 private:
  Mutex mutex_;
  std::condition_variable finished_changed_;
  bool finished_ GUARDED_BY(mutex_) = false;
  std::optional<VlmMetrics> metrics_ GUARDED_BY(mutex_);
  std::exception_ptr failure_ GUARDED_BY(mutex_);
};

// A chat completion's conversation in the form the backend takes.
ChatPrompt PromptOf(const ChatConversation& conversation) {
  ChatPrompt prompt;
  prompt.stop = conversation.stop;
  for (const ChatMessage& message : conversation.messages) {
    ChatTurn& turn = prompt.turns.emplace_back();
    turn.role = message.role;
    for (const ChatContent& content : message.content) {
      turn.parts.push_back({content.image, content.text});
    }
  }
  return prompt;
}

}  // namespace

VlmService::VlmService(std::unique_ptr<VlmBackend> backend, const std::string& temp_dir,
                       bool enable_visual_prepare, Clock clock)
    : VlmService(std::move(backend), OpenDirectory(temp_dir), enable_visual_prepare,
                 std::move(clock)) {}

VlmService::VlmService(std::unique_ptr<VlmBackend> backend, UniqueFd temp_dir,
                       bool enable_visual_prepare, Clock clock)
    : backend_(RequireBackend(std::move(backend))),
      temp_dir_(RequireDirectory(std::move(temp_dir))),
      info_(backend_->Info()),
      instance_id_(NewInstanceId()),
      prepare_enabled_(enable_visual_prepare && backend_->SupportsPreparation()),
      preparations_(std::move(clock), instance_id_) {
  if (prepare_enabled_) {
    worker_ = std::make_unique<BoundedWorker>([this] {
      MutexLock lock(mutex_);
      preparations_.Expire();
    });
  }
}

VlmService::~VlmService() {
  {
    MutexLock lock(mutex_);
    if (const std::shared_ptr<InferenceLease> lease = lease_.lock()) {
      lease->cancelled.store(true, std::memory_order_release);
    }
  }
  // Runs a task still waiting in the slot, then joins; the backend (declared
  // first) is destroyed after every other member.
  worker_.reset();
}

void VlmService::CheckPromptFits(const VlmRequest& request) const {
  const int32_t count = request.chat ? backend_->ChatPromptTokens(PromptOf(*request.chat))
                                     : backend_->PromptTokens(request.prompt);
  const std::string refusal = backend_->PromptTooLong(count);
  if (!refusal.empty()) throw ProtocolError(refusal);
}

bool VlmService::Busy() const {
  MutexLock lock(mutex_);
  preparations_.Expire();
  return vision_running_ || LeaseHeldLocked();
}

std::shared_ptr<InferenceLease> VlmService::TryReserve(const std::string& request_key) {
  MutexLock lock(mutex_);
  preparations_.Expire();
  if (LeaseHeldLocked() || preparations_.KeepsPlainCompletionsOut()) return nullptr;
  auto lease = std::make_shared<InferenceLease>(request_key);
  lease_ = lease;
  return lease;
}

std::shared_ptr<InferenceLease> VlmService::TryReserve(const VlmRequest& request) {
  if (!request.prepared) return TryReserve(request.request_key);
  ValidatePreparedCompletion(request);
  // Without preparation there is never a job to claim.
  if (!prepare_enabled_) throw ServiceRefusal(RefusalReason::kPreparedInvalid);
  MutexLock lock(mutex_);
  std::shared_ptr<InferenceLease> lease =
      preparations_.Claim(*request.prepared, request.request_key);
  lease_ = lease;
  return lease;
}

VlmMetrics VlmService::GenerateReserved(const VlmRequest& request, const TextSink& sink,
                                        std::shared_ptr<InferenceLease> lease) {
  if (!worker_) return ComputeReserved(request, sink, lease);
  return GenerateOnWorker(request, sink, std::move(lease));
}

VlmMetrics VlmService::GenerateOnWorker(const VlmRequest& request, const TextSink& sink,
                                        std::shared_ptr<InferenceLease> lease) {
  auto outcome = std::make_shared<InferenceOutcome>();
  std::shared_ptr<InferenceLease> claimant = lease;
  // The task owns its copies, so it stays valid whatever the caller does.
  BoundedWorker::Task task = [this, request, sink, lease = std::move(lease), outcome]() mutable {
    std::optional<VlmMetrics> metrics;
    std::exception_ptr failure;
    try {
      metrics = ComputeReserved(request, sink, lease);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      // A consumed job ends with its completion, however that ended.
      MutexLock lock(mutex_);
      preparations_.EndClaimed(lease, /*cancel=*/false);
    }
    // Free the lease before the caller wakes, so that its next reservation
    // does not find it still held by this task.
    lease.reset();
    outcome->Finish(std::move(metrics), std::move(failure));
  };
  // Throws ServiceRefusal kServiceBusy when the worker is stopping; the task and its
  // lease copy are then dropped, and a job this completion claimed can never
  // be consumed.
  try {
    worker_->SubmitAfterPending(std::move(task));
  } catch (...) {
    MutexLock lock(mutex_);
    preparations_.EndClaimed(claimant, /*cancel=*/true);
    preparations_.Expire();
    throw;
  }
  claimant.reset();
  return outcome->Wait();
}

VlmMetrics VlmService::Generate(const VlmRequest& request, const TextSink& sink) {
  std::shared_ptr<InferenceLease> lease = TryReserve(request);
  if (!lease) throw ServiceRefusal(RefusalReason::kServiceBusy);
  return GenerateReserved(request, sink, std::move(lease));
}

VlmMetrics VlmService::ComputeReserved(const VlmRequest& request, const TextSink& sink,
                                       const std::shared_ptr<InferenceLease>& lease) {
  {
    MutexLock lock(mutex_);
    // The exchange comes last: a refused reservation must not use up a lease.
    const bool valid = lease && lease_.lock() == lease &&
                       lease->request_key == request.request_key &&
                       !lease->started.exchange(true, std::memory_order_acq_rel);
    if (!valid) throw std::runtime_error("invalid reservation");
  }
  if (lease->cancelled.load(std::memory_order_acquire)) throw GenerationCancelled(0);

  const BackendHooks hooks(*backend_,
                           [lease] { return lease->cancelled.load(std::memory_order_acquire); });
  const int64_t t0 = SteadyNs();
  const TemporaryImage image(WriteTemporaryImage(request.image, temp_dir_.get()));

  bool stop_requested = false;
  int32_t delivered = 0;
  VlmMetrics metrics;
  // A prepared completion reads its job's features in place, without the
  // mutex: once its lease has started nothing else takes them away.
  std::shared_ptr<PrepareJob> job;
  if (request.prepared) {
    MutexLock lock(mutex_);
    job = preparations_.ConsumableJob(lease, metrics);
  }
  const TextSink wrapped = [&](std::string_view piece) {
    if (stop_requested || lease->cancelled.load(std::memory_order_acquire)) return false;
    if (sink && !sink(piece)) {
      stop_requested = true;
      return false;
    }
    ++delivered;
    return true;
  };
  GenerationResult result;
  try {
    result =
        job ? backend_->GeneratePrepared(job->features, request.prompt, request.max_tokens, wrapped)
        : request.chat
            ? backend_->GenerateChat(image.path(), PromptOf(*request.chat), request.max_tokens,
                                     wrapped)
            : backend_->Generate(image.path(), request.prompt, request.max_tokens, wrapped);
  } catch (const std::runtime_error& error) {
    // An error that names the frame (the decoder's "failed to read image:
    // <path>") names it where it lies in the image directory, not by the
    // descriptor path it was read through. Other types pass unchanged.
    if (typeid(error) == typeid(std::runtime_error) &&
        std::string_view(error.what()).find(image.path()) != std::string_view::npos) {
      throw std::runtime_error(image.Describe(error.what()));
    }
    throw;
  }
  if (stop_requested || lease->cancelled.load(std::memory_order_acquire)) {
    throw GenerationCancelled(delivered);
  }
  const int64_t t1 = SteadyNs();

  metrics.vision_ms = result.vision_ms;
  metrics.ttft_ms = result.ttft_ms;
  metrics.decode_ms = result.decode_ms;
  metrics.prompt_tokens = result.prompt_tokens;
  metrics.completion_tokens = result.completion_tokens;
  metrics.finish_reason = result.finish_reason;
  metrics.total_ms = static_cast<double>(t1 - t0) / 1000000.0;
  metrics.vision_calls = 1;
  metrics.peak_rss_kib = ReadPeakRssKib();
  metrics.tokens_per_second = TokensPerSecond(metrics.completion_tokens, metrics.decode_ms);
  {
    MutexLock lock(mutex_);
    latest_metrics_ = metrics;
  }
  return metrics;
}

bool VlmService::Cancel(const std::string& request_key) {
  MutexLock lock(mutex_);
  const std::shared_ptr<InferenceLease> lease = lease_.lock();
  if (!lease || request_key.empty() || request_key != lease->request_key) return false;
  lease->cancelled.store(true, std::memory_order_release);
  return true;
}

std::optional<VlmMetrics> VlmService::LatestMetrics() const {
  MutexLock lock(mutex_);
  return latest_metrics_;
}

PreparedRef VlmService::Prepare(const VlmPrepareRequest& request) {
  if (!prepare_enabled_) throw ServiceRefusal(RefusalReason::kPrepareDisabled);
  ValidatePreparation(request);
  MutexLock lock(mutex_);
  if (std::optional<PreparedRef> same =
          preparations_.Admit(request, LeaseHeldLocked() || vision_running_)) {
    return *same;
  }
  std::shared_ptr<PrepareJob> job = preparations_.NewJob(request);
  // A refused submission leaves nothing behind: the job and its lease die
  // here. The run cannot look at the job before the mutex is released.
  worker_->Submit([this, job] { RunPreparation(job); });
  preparations_.Install(job);
  // From here the preparation holds the service's single lease.
  lease_ = job->lease;
  return job->ref;
}

void VlmService::RunPreparation(const std::shared_ptr<PrepareJob>& job) {
  {
    MutexLock lock(mutex_);
    vision_running_ = true;
  }
  {
    // The hooks are taken down before the lease is given back below: a
    // completion may take the lease the moment it is free and set hooks of
    // its own, which these must not clear.
    const BackendHooks hooks(
        *backend_,
        [this, job] {
          MutexLock lock(mutex_);
          return preparations_.EncoderShouldStop(*job);
        },
        [this, job](bool starting) {
          MutexLock lock(mutex_);
          preparations_.RecordVisionTime(*job, starting);
        });
    try {
      // The frame is read without the mutex: only this run touches it now.
      const TemporaryImage file(WriteTemporaryImage(job->image, temp_dir_.get()));
      std::vector<float> features = backend_->PrepareVision(file.path());
      const uint64_t bytes = static_cast<uint64_t>(features.size()) * sizeof(float);
      if (bytes > kMaxFeatureBytes) throw std::runtime_error("feature_limit");
      MutexLock lock(mutex_);
      preparations_.EncoderSucceeded(*job, std::move(features));
    } catch (...) {
      // Failures stay here: they only decide the job's final state.
      MutexLock lock(mutex_);
      preparations_.EncoderFailed(*job);
    }
  }
  MutexLock lock(mutex_);
  vision_running_ = false;
  preparations_.EncoderEnded(*job);
}

size_t VlmService::PreparedCount() const {
  MutexLock lock(mutex_);
  return preparations_.Count();
}

bool VlmService::CancelPreparation(const std::string& prepare_key) {
  MutexLock lock(mutex_);
  return preparations_.Cancel(prepare_key);
}

PreparedRef VlmService::LookupPreparation(const std::string& token,
                                          const std::string& prepare_key) {
  MutexLock lock(mutex_);
  return preparations_.Lookup(token, prepare_key);
}

PreparationStatus VlmService::GetPreparationStatus(const PreparedRef& reference) {
  MutexLock lock(mutex_);
  return preparations_.Status(reference);
}

}  // namespace tarn
