// Calls that only the CPU stand-in of the NPU runtime has, for tests: the
// board's libraries lack them, so production code never calls them.
#ifndef VLM_PLATFORM_NPU_API_STANDIN_EXT_H_
#define VLM_PLATFORM_NPU_API_STANDIN_EXT_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// How many tasks nqDNNInferV2 (version 2) or nqDNNInferV3 (version 3) has
// created in this process; 0 for other versions.
uint64_t nqStandinInferCount(int32_t version);

// Bytes of live device buffers.
uint64_t nqStandinLiveDeviceBytes(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // VLM_PLATFORM_NPU_API_STANDIN_EXT_H_
