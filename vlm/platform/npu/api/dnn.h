// C interface of the NPU graph runtime (libdnn.so): model files, graphs and
// their tensor descriptions, and the creation of inference tasks. On the board
// the vendor's library of the same name provides these calls; this project
// ships a CPU stand-in with the same records and entry points.
//
// Every call returns 0 on success or a negative code; nqDNNGetErrorDesc gives
// its text. All calls are thread-safe.
#ifndef VLM_PLATFORM_NPU_API_DNN_H_
#define VLM_PLATFORM_NPU_API_DNN_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/npu/api/nqucp.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { NQ_DNN_MAX_DIMS = 10 };

// Tensor type codes and their element sizes in bytes.
enum {
  NQ_DNN_TYPE_INT8 = 2,      // 1
  NQ_DNN_TYPE_UINT8 = 3,     // 1
  NQ_DNN_TYPE_FLOAT16 = 4,   // 2
  NQ_DNN_TYPE_BFLOAT16 = 5,  // 2
  NQ_DNN_TYPE_INT16 = 6,     // 2
  NQ_DNN_TYPE_FLOAT32 = 7,   // 4
  NQ_DNN_TYPE_INT32 = 8,     // 4
  NQ_DNN_TYPE_UINT32 = 9,    // 4
  NQ_DNN_TYPE_INT64 = 10,    // 8
  NQ_DNN_TYPE_UINT64 = 11,   // 8
  NQ_DNN_TYPE_FLOAT64 = 12,  // 8
  NQ_DNN_TYPE_BOOL = 13,     // 1
};

// Layout of one graph input or output. Element (i0, ..., in-1) lives at byte
// sum(ik * strides[k]); strides[n-1] is the element size, and outer strides
// may exceed the dense size (padding). The buffer holds aligned_byte_size
// bytes.
typedef struct nqDNNTensorProperties {
  int32_t dims[NQ_DNN_MAX_DIMS];     // only the first num_dims are used
  int32_t num_dims;                  // 1..10
  int32_t type;                      // NQ_DNN_TYPE_*
  char name[40];                     // tensor name, NUL-terminated (informative)
  int64_t aligned_byte_size;         // bytes the buffer must hold
  int64_t strides[NQ_DNN_MAX_DIMS];  // bytes between consecutive indexes
} nqDNNTensorProperties;

// A tensor handed to an inference call: its buffer and its layout.
typedef struct nqDNNTensor {
  nqUCPSysMem sys_mem;
  nqDNNTensorProperties properties;
} nqDNNTensor;

// Control record of nqDNNInferV3; the engine passes it zeroed.
typedef struct nqDNNInferCtrlParam {
  uint8_t reserved[2];
} nqDNNInferCtrlParam;

// A loaded set of model files (opaque) and one graph inside it (opaque). A
// graph handle is valid until its packed model is released.
typedef struct nqDNNPacked_* nqDNNPackedHandle;
typedef struct nqDNNModel_* nqDNNModelHandle;

// Loads `file_count` (>= 1) model files as one packed model. Graph names must
// be unique across the files.
int32_t nqDNNInitializeFromFiles(nqDNNPackedHandle* packed, const char** files, int32_t file_count);

// Releases a packed model. Tasks already created keep what they need alive.
int32_t nqDNNRelease(nqDNNPackedHandle packed);

// Looks a graph up by name.
int32_t nqDNNGetModelHandle(nqDNNModelHandle* handle, nqDNNPackedHandle packed, const char* name);

int32_t nqDNNGetInputCount(int32_t* count, nqDNNModelHandle handle);
int32_t nqDNNGetOutputCount(int32_t* count, nqDNNModelHandle handle);
int32_t nqDNNGetInputTensorProperties(nqDNNTensorProperties* properties, nqDNNModelHandle handle,
                                      int32_t index);
int32_t nqDNNGetOutputTensorProperties(nqDNNTensorProperties* properties, nqDNNModelHandle handle,
                                       int32_t index);

// Creates the task of one run of `handle`: `inputs` and `outputs` hold one
// tensor per graph input and output, in order, each with a device buffer of
// at least the tensor's aligned size; inputs must carry the properties the
// graph reports (outputs get theirs from nqDNNGetTaskOutputTensorProperties).
// The run reads the inputs' device copies and writes the outputs' device
// copies (see nqUCPMemFlush). Submit, wait and release the task with libnqucp.
int32_t nqDNNInferV2(nqUCPTaskHandle* task, nqDNNTensor* outputs, const nqDNNTensor* inputs,
                     nqDNNModelHandle handle);

// The same with a control record (ignored by the stand-in, but required).
int32_t nqDNNInferV3(nqUCPTaskHandle* task, nqDNNTensor* outputs, const nqDNNTensor* inputs,
                     nqDNNModelHandle handle, const nqDNNInferCtrlParam* ctrl);

// Properties of output `index` as produced by a finished task. `batch` must be 0.
int32_t nqDNNGetTaskOutputTensorProperties(nqDNNTensorProperties* properties, nqUCPTaskHandle task,
                                           int32_t batch, int32_t index);

// Text for a code returned by a call of this library; never null. The text
// may carry details of the calling thread's most recent failure with that
// code; it stays valid until the thread's next call into the library.
const char* nqDNNGetErrorDesc(int32_t code);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(nqDNNTensorProperties) == 176);
static_assert(offsetof(nqDNNTensorProperties, dims) == 0);
static_assert(offsetof(nqDNNTensorProperties, num_dims) == 40);
static_assert(offsetof(nqDNNTensorProperties, type) == 44);
static_assert(offsetof(nqDNNTensorProperties, name) == 48);
static_assert(offsetof(nqDNNTensorProperties, aligned_byte_size) == 88);
static_assert(offsetof(nqDNNTensorProperties, strides) == 96);
static_assert(sizeof(nqDNNTensor) == 200);
static_assert(offsetof(nqDNNTensor, sys_mem) == 0);
static_assert(offsetof(nqDNNTensor, properties) == 24);
static_assert(sizeof(nqDNNInferCtrlParam) == 2);
#endif

#endif  // VLM_PLATFORM_NPU_API_DNN_H_
