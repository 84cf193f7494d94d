/*
 * Turns a graph's JSON configuration into a list of checked ops and runs them element by element.
 * The factory validates indices, dimensions, types and bias blobs once, so the kernel's loops
 * index tensors and bias without checking again. A run takes the ops in configuration order, hands
 * each op's rows to the thread pool, and converts each element to double and back into the
 * output's type. Outputs without an op are cleared last.
 */
#include "platform/npu/kinds/test_elementwise_kind.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "platform/npu/kinds/graph_kind.h"
#include "platform/npu/runtime/half.h"

namespace standin {
namespace {

using nlohmann::json;

// input and output index the graph's tensor lists and are range-checked by the factory. bias is
// borrowed from the weight file's mapping, so an Op must not outlive its WeightStore.
struct Op {
  int input;
  int output;
  double scale = 1.0;
  double offset = 0.0;
  const float* bias = nullptr;  // [last dim] or null
};

// Keep this list in step with LoadElement and StoreElement: a type accepted here but missing there
// would read as 0.0 and store nothing.
bool Supported(int32_t type) {
  switch (type) {
    case NQ_DNN_TYPE_INT8:
    case NQ_DNN_TYPE_UINT8:
    case NQ_DNN_TYPE_FLOAT16:
    case NQ_DNN_TYPE_BFLOAT16:
    case NQ_DNN_TYPE_INT16:
    case NQ_DNN_TYPE_FLOAT32:
    case NQ_DNN_TYPE_INT32:
    case NQ_DNN_TYPE_INT64:
      return true;
    default:
      return false;
  }
}

// Copies through memcpy because p is a byte address computed from strides, which need not be
// aligned for T.
template <typename T>
T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

double LoadElement(int32_t type, const unsigned char* p) {
  switch (type) {
    case NQ_DNN_TYPE_INT8:
      return Load<int8_t>(p);
    case NQ_DNN_TYPE_UINT8:
      return Load<uint8_t>(p);
    case NQ_DNN_TYPE_FLOAT16:
      return Float16ToFloat(Load<uint16_t>(p));
    case NQ_DNN_TYPE_BFLOAT16:
      return BFloat16ToFloat(Load<uint16_t>(p));
    case NQ_DNN_TYPE_INT16:
      return Load<int16_t>(p);
    case NQ_DNN_TYPE_FLOAT32:
      return Load<float>(p);
    case NQ_DNN_TYPE_INT32:
      return Load<int32_t>(p);
    // A double is exact for integers only up to 2^53 in magnitude, so larger int64 values may be
    // rounded even with scale 1.
    case NQ_DNN_TYPE_INT64:
      return static_cast<double>(Load<int64_t>(p));
  }
  return 0.0;
}

// NaN and out-of-range values are dealt with before the cast, since converting them to an integer
// type is undefined behaviour. For int8_t, 300.0 becomes 127, -200.0 becomes -128 and -2.5 becomes
// -3.
template <typename T>
void StoreInt(double v, unsigned char* p) {
  T out;
  if (std::isnan(v)) {
    out = 0;
  } else if (v >= static_cast<double>(std::numeric_limits<T>::max())) {
    // For int64_t the limit converts to 2^63, one above the real maximum, so >= also catches the
    // value that would not fit.
    out = std::numeric_limits<T>::max();
  } else if (v <= static_cast<double>(std::numeric_limits<T>::min())) {
    out = std::numeric_limits<T>::min();
  } else {
    out = static_cast<T>(std::round(v));
  }
  std::memcpy(p, &out, sizeof(T));
}

void StoreElement(int32_t type, double v, unsigned char* p) {
  switch (type) {
    case NQ_DNN_TYPE_INT8:
      return StoreInt<int8_t>(v, p);
    case NQ_DNN_TYPE_UINT8:
      return StoreInt<uint8_t>(v, p);
    case NQ_DNN_TYPE_INT16:
      return StoreInt<int16_t>(v, p);
    case NQ_DNN_TYPE_INT32:
      return StoreInt<int32_t>(v, p);
    case NQ_DNN_TYPE_INT64:
      return StoreInt<int64_t>(v, p);
    case NQ_DNN_TYPE_FLOAT16: {
      const uint16_t h = FloatToFloat16(static_cast<float>(v));
      std::memcpy(p, &h, 2);
      return;
    }
    case NQ_DNN_TYPE_BFLOAT16: {
      const uint16_t b = FloatToBFloat16(static_cast<float>(v));
      std::memcpy(p, &b, 2);
      return;
    }
    case NQ_DNN_TYPE_FLOAT32: {
      const float f = static_cast<float>(v);
      std::memcpy(p, &f, 4);
      return;
    }
  }
}

// Byte offset of row r (all dimensions but the last) in a strided layout.
int64_t RowOffset(const TensorDesc& d, int64_t r) {
  int64_t offset = 0;
  // Splits the row number like a mixed-radix number, innermost row dimension first. With dims [2,
  // 3, 4] and r = 4, k = 1 yields 4 % 3 = 1 and leaves r = 1, then k = 0 yields 1, so the offset
  // is strides[1] + strides[0].
  for (size_t k = d.dims.size() - 1; k-- > 0;) {
    offset += (r % d.dims[k]) * d.strides[k];
    r /= d.dims[k];
  }
  return offset;
}

int64_t RowCount(const TensorDesc& d) {
  int64_t rows = 1;
  for (size_t k = 0; k + 1 < d.dims.size(); ++k) rows *= d.dims[k];
  return rows;
}

class TestElementwiseKernel : public GraphKernel {
 public:
  TestElementwiseKernel(std::vector<Op> ops, std::optional<double> fail_marker,
                        std::shared_ptr<const WeightStore> weights)
      : ops_(std::move(ops)), fail_marker_(fail_marker), weights_(std::move(weights)) {}

  Status Run(const RunContext& ctx) override {
    std::vector<bool> written(ctx.outputs.size(), false);
    for (const Op& op : ops_) {
      const ConstTensorBuffer& in = ctx.inputs[op.input];
      const TensorBuffer& out = ctx.outputs[op.output];
      const auto* src = static_cast<const unsigned char*>(in.data);
      // This precedes the op's own writes, but outputs of earlier ops are already stored when the
      // run fails here.
      if (fail_marker_ && LoadElement(in.desc->type, src) == *fail_marker_) {
        return Status(ErrorCode::kRunFailed,
                      "input " + std::to_string(op.input) + " starts with the fail marker");
      }
      auto* dst = static_cast<unsigned char*>(out.data);
      const TensorDesc& di = *in.desc;
      const TensorDesc& dout = *out.desc;
      const int64_t cols = di.dims.back();
      // A row number names the same logical row in both tensors, while each RowOffset call applies
      // that tensor's strides. The lambda captures locals by reference, so it relies on
      // ParallelFor returning only after all ranges are finished.
      ctx.pool.ParallelFor(RowCount(di), 1, [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
          const unsigned char* s = src + RowOffset(di, r);
          unsigned char* d = dst + RowOffset(dout, r);
          for (int64_t c = 0; c < cols; ++c) {
            double v = LoadElement(di.type, s + c * di.strides.back()) * op.scale + op.offset;
            if (op.bias != nullptr) v += op.bias[c];
            StoreElement(dout.type, v, d + c * dout.strides.back());
          }
        }
      });
      written[op.output] = true;
    }
    for (size_t o = 0; o < ctx.outputs.size(); ++o) {
      if (written[o]) continue;
      const TensorDesc& d = *ctx.outputs[o].desc;
      auto* dst = static_cast<unsigned char*>(ctx.outputs[o].data);
      // Clears row by row because rows may be separated by padding; bytes past row_bytes keep
      // their contents.
      const int64_t row_bytes = d.dims.back() * d.ElementSize();
      for (int64_t r = 0, rows = RowCount(d); r < rows; ++r) {
        std::memset(dst + RowOffset(d, r), 0, row_bytes);
      }
    }
    return Status::Ok();
  }

 private:
  std::vector<Op> ops_;
  std::optional<double> fail_marker_;
  std::shared_ptr<const WeightStore> weights_;  // keeps bias blobs mapped
};

}  // namespace

Status CreateTestElementwiseKernel(const GraphLoadContext& load,
                                   std::unique_ptr<GraphKernel>* kernel) {
  const GraphSpec& spec = load.spec;
  std::optional<double> fail_marker;
  if (auto it = spec.config.find("fail_marker"); it != spec.config.end()) {
    if (!it->is_number()) return RejectGraph("\"fail_marker\" is not a number");
    fail_marker = it->get<double>();
  }
  auto ops_json = spec.config.find("ops");
  if (ops_json == spec.config.end() || !ops_json->is_array()) {
    return RejectGraph("config needs an \"ops\" array");
  }
  std::vector<Op> ops;
  std::vector<bool> output_used(spec.outputs.size(), false);
  for (size_t i = 0; i < ops_json->size(); ++i) {
    const json& j = (*ops_json)[i];
    const std::string where = "op " + std::to_string(i) + ": ";
    if (!j.is_object()) return RejectGraph(where + "not an object");
    // Fails for a missing key, a non-integer or a value outside [0, limit): with two inputs, 0 and
    // 1 pass and 2 is rejected.
    auto index = [&j](const char* key, size_t limit, int* out) {
      auto it = j.find(key);
      if (it == j.end() || !it->is_number_integer()) return false;
      const int64_t v = it->get<int64_t>();
      if (v < 0 || static_cast<uint64_t>(v) >= limit) return false;
      *out = static_cast<int>(v);
      return true;
    };
    Op op;
    if (!index("input", spec.inputs.size(), &op.input)) return RejectGraph(where + "bad \"input\"");
    if (!index("output", spec.outputs.size(), &op.output))
      return RejectGraph(where + "bad \"output\"");
    // An absent key keeps the default from Op, so an op with neither key and no bias only converts
    // between types.
    for (auto [key, field] : {std::pair{"scale", &op.scale}, std::pair{"offset", &op.offset}}) {
      auto it = j.find(key);
      if (it == j.end()) continue;
      if (!it->is_number()) return RejectGraph(where + "\"" + key + "\" is not a number");
      *field = it->get<double>();
    }
    const TensorDesc& in = spec.inputs[op.input];
    const TensorDesc& out = spec.outputs[op.output];
    // Run takes its row and column counts from the input alone, so equal dimensions keep its
    // writes within the output's shape. Strides may differ.
    if (in.dims != out.dims) return RejectGraph(where + "input and output dimensions differ");
    if (!Supported(in.type) || !Supported(out.type)) {
      return RejectGraph(where + "unsupported element type");
    }
    if (output_used[op.output]) return RejectGraph(where + "output written by two ops");
    output_used[op.output] = true;
    if (auto it = j.find("bias"); it != j.end()) {
      if (!it->is_string()) return RejectGraph(where + "\"bias\" is not a blob name");
      BlobView bias;
      // Requiring exactly the last dimension keeps bias[c] in bounds for every column.
      STANDIN_RETURN_IF_ERROR(load.weights->Require(it->get<std::string>(), BlobType::kFloat32,
                                                    {in.dims.back()}, &bias));
      op.bias = bias.As<float>();
    }
    ops.push_back(op);
  }
  *kernel = std::make_unique<TestElementwiseKernel>(std::move(ops), fail_marker, load.weights);
  return Status::Ok();
}

}  // namespace standin
