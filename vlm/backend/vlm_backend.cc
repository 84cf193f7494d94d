/*
 * Supplies what a backend inherits when it overrides only the pure operations. The optional
 * generating and preparing calls throw, while the queries give neutral answers (false, 0 or empty
 * text), so a caller can ask SupportsPreparation before trying the pair that throws. The setters
 * only store their callables for derived classes to invoke.
 */
#include "backend/vlm_backend.h"

#include <utility>

namespace tarn {

VlmBackend::~VlmBackend() = default;

GenerationResult VlmBackend::GenerateChat(const std::string& /*image_path*/,
                                          const ChatPrompt& /*chat*/, int /*max_tokens*/,
                                          const TextSink& /*sink*/) {
  throw std::runtime_error("chat completions unsupported");
}

bool VlmBackend::SupportsPreparation() const { return false; }

int32_t VlmBackend::PromptTokens(std::string_view /*prompt*/) const { return 0; }

int32_t VlmBackend::ChatPromptTokens(const ChatPrompt& /*chat*/) const { return 0; }

std::string VlmBackend::PromptTooLong(int32_t /*tokens*/) const { return {}; }

std::vector<float> VlmBackend::PrepareVision(const std::string& /*image_path*/) {
  throw std::runtime_error("visual preparation unsupported");
}

GenerationResult VlmBackend::GeneratePrepared(const std::vector<float>& /*features*/,
                                              std::string_view /*prompt*/, int /*max_tokens*/,
                                              const TextSink& /*sink*/) {
  throw std::runtime_error("visual preparation unsupported");
}

// Moving in an empty callable leaves the member empty, and calling an empty std::function throws
// std::bad_function_call, so a derived class must test it before each use.
void VlmBackend::SetCancellationProbe(CancellationProbe probe) {
  cancellation_probe_ = std::move(probe);
}

void VlmBackend::SetVisionTimingSink(VisionTimingSink sink) {
  vision_timing_sink_ = std::move(sink);
}

}  // namespace tarn
