/*
 * Runs a text model on the NPU through two graphs, one that takes a chunk of prompt rows and one
 * that takes a single token. Construction loads the model, checks both graphs' tensors, then makes
 * their key/value inputs share one cache's buffers. A run fills the row inputs and masks, infers,
 * and appends the new key and value rows to the cache, where the next run of either graph finds
 * them. Runs therefore have to follow the order of the tokens, and the scratch buffers they share
 * rule out two at once.
 */
#include "engine/text_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "engine/debug_switch.h"
#include "engine/npu_error.h"
#include "platform/npu/gemma4_graph_layout.h"

namespace gemma4 {
namespace {

// Every input of a text graph is written by the host before each run (the
// caches by the appends after the previous run), so every one is cleaned.
const std::vector<int32_t>& CleanList() {
  static const std::vector<int32_t> list = [] {
    std::vector<int32_t> l(kTextGraphInputs);
    for (int32_t i = 0; i < kTextGraphInputs; ++i) l[i] = i;
    return l;
  }();
  return list;
}

const std::vector<int32_t>& NoInvalidateList() {
  static const std::vector<int32_t> list;
  return list;
}

// Clears the whole buffer, padding included, so that nothing of the previous run stays between the
// rows. `dense` must hold as many elements as the tensor's shape asks for, without padding.
void ZeroAndCopy(nqDNNTensor& tensor, const void* dense) {
  std::memset(tensor.sys_mem.virt_addr, 0,
              static_cast<size_t>(tensor.properties.aligned_byte_size));
  CopyWithStridePadding(tensor.sys_mem.virt_addr, dense, tensor.properties);
}

// Opens columns [first, last] of one mask row (no-op when first > last).
void Allow(float* row, int32_t first, int32_t last) {
  if (first > last) return;
  // Both ends are inclusive, hence the + 1. Nothing is clipped here, so callers must keep the
  // columns inside the row.
  std::fill(row + first, row + last + 1, kMaskAllowed);
}

// The mask of one chunk: row r of the chunk at `start` may see columns
// base..base+j (full) or the last 512 of those (sliding). Columns are the
// cache rows as the graph sees them during the run: the cache rolled left by
// `rows`, the chunk's own rows appended. Padding rows see what the last valid
// row sees.
void BuildChunkMask(float* mask, int32_t start, int32_t valid, int32_t rows, bool sliding) {
  std::fill(mask, mask + static_cast<size_t>(rows) * kMaskColumns, kMaskBlocked);
  const int32_t total = std::min(start + valid, kMaskColumns);
  // The chunk's rows take the last `rows` columns, with its padding at the very end. For start
  // 256, valid 100, rows 256: total is 356 and base 4096 - 156 - 356 = 3584, so the 256 earlier
  // tokens are columns 3584..3839 and the chunk's first row is column 3840.
  const int32_t base = kMaskColumns - (rows - valid) - total;
  for (int32_t r = 0; r < rows; ++r) {
    // Continuing the example, row 0 has j = 256 and row 99 has j = 355; rows 100..255 are padding
    // and stay at 355, so no row opens the padding columns 3940..4095.
    const int32_t j = std::min(start + r, total - 1);
    if (j < 0) continue;
    // The window counts the row itself, hence the - 1: at j = 512 the first column is base + 1 and
    // the last base + 512, which makes 512 columns.
    const int32_t first = sliding ? base + std::max(j - (kSlidingWindow - 1), 0) : base;
    Allow(mask + static_cast<size_t>(r) * kMaskColumns, std::max(first, 0),
          std::min(base + j, kMaskColumns - 1));
  }
}

std::string DimsText(const nqDNNTensorProperties& p) {
  std::string text = "[";
  for (int d = 0; d < p.num_dims; ++d) {
    if (d > 0) text += ",";
    text += std::to_string(p.dims[d]);
  }
  return text + "]";
}

// Where a graph run left its new key and value rows, layer by layer.
struct NewKvRows {
  KvRowPointers keys;
  KvRowPointers values;
  KvRowStrides strides;
};

// Collects pointers into the graph's own output buffers and copies no data, so the rows must be
// appended to the cache before the next run of that graph overwrites them.
NewKvRows NewKvRowsOf(const ModelIo& io) {
  NewKvRows rows;
  for (int i = 0; i < kKvLayers; ++i) {
    rows.keys[i] = io.outputs[kFirstNewKeyOutput + i].sys_mem.virt_addr;
    rows.values[i] = io.outputs[kFirstNewValueOutput + i].sys_mem.virt_addr;
    rows.strides[i] = TextEngine::OutputRowStrideBytes(io.outputs[kFirstNewKeyOutput + i]);
  }
  return rows;
}

}  // namespace

TextEngine::TextEngine(const std::string& model_path, const std::string& embeddings_path)
    : embeddings_(embeddings_path) {
  try {
    const auto t0 = std::chrono::steady_clock::now();
    const char* files[] = {model_path.c_str()};
    CheckDnn(nqDNNInitializeFromFiles(&packed_model_, files, 1), "load nqm");
    // The time covers loading the model files only, not the graph setup that follows; the count is
    // in nanoseconds, so dividing by 1e6 gives milliseconds.
    load_ms_ =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
        1e6;
    prefill_io_ = InitModelIo(packed_model_, kPrefillGraph);
    decode_io_ = InitModelIo(packed_model_, kDecodeGraph);
    // The check comes before the caches are set up because SetupZeroCopyKv indexes the cache
    // inputs and takes the buffer sizes from them.
    CheckGraphs();
    SetupZeroCopyKv();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so whatever was acquired
    // so far has to be released here.
    ReleaseDevice();
    throw;
  }
  // These buffers are sized once for the single row of a decode step. FillDecodeInputs writes into
  // them without resizing.
  decode_hidden_.assign(kHiddenSize, 0.0f);
  full_row_.assign(kMaskColumns, 0.0f);
  sliding_row_.assign(kMaskColumns, 0.0f);
  full_row_q_.assign(kMaskColumns, 0);
  sliding_row_q_.assign(kMaskColumns, 0);
}

TextEngine::~TextEngine() { ReleaseDevice(); }

void TextEngine::ReleaseDevice() noexcept {
  // The key/value inputs hold the cache's buffers: the cache frees those.
  for (ModelIo* io : {&prefill_io_, &decode_io_}) {
    for (int i = 0; i < kKvLayers; ++i) {
      for (auto [input, buffer] :
           {std::pair{kFirstKeyCacheInput + i, &kv_cache_.KeyBuffer(i)},
            std::pair{kFirstValueCacheInput + i, &kv_cache_.ValueBuffer(i)}}) {
        // When construction failed early, a graph may have no inputs yet, so the index is checked
        // before it is used.
        if (static_cast<size_t>(input) >= io->inputs.size()) continue;
        nqUCPSysMem& mem = io->inputs[input].sys_mem;
        // Comparing addresses tells a shared buffer from an input's own one. If setup stopped
        // halfway, the inputs not yet switched keep their address and are freed with the other
        // graph buffers, while the shared ones are freed once, by the cache.
        if (mem.virt_addr != nullptr && mem.virt_addr == buffer->virt_addr) mem.virt_addr = nullptr;
      }
    }
  }
  FreeModelIoBuffers(prefill_io_);
  FreeModelIoBuffers(decode_io_);
  if (packed_model_ != nullptr) {
    nqDNNRelease(packed_model_);
    packed_model_ = nullptr;
  }
  kv_cache_.FreeMem();
}

// Refuses graphs whose tensors the engine would read or write out of bounds.
void TextEngine::CheckGraphs() const {
  for (const ModelIo* io : {&prefill_io_, &decode_io_}) {
    const bool prefill = io == &prefill_io_;
    const std::string name = prefill ? kPrefillGraph : kDecodeGraph;
    const auto fail = [&](const std::string& what) {
      throw std::runtime_error("text graph " + name + " does not fit the engine: " + what);
    };
    // The counts come first because the checks below index both vectors. Extra tensors are
    // accepted, such as additional inputs after the contract's own.
    if (io->inputs.size() < kTextGraphInputs || io->outputs.size() < kTextGraphOutputs) {
      fail(std::to_string(io->inputs.size()) + " inputs and " + std::to_string(io->outputs.size()) +
           " outputs, expected " + std::to_string(kTextGraphInputs) + " and " +
           std::to_string(kTextGraphOutputs));
    }
    const int32_t rows = prefill ? kPrefillChunk : kDecodeRows;
    if (io->rows != rows) fail("input 0 has " + std::to_string(io->rows) + " rows");
    TextGraphShape shape;
    shape.rows = rows;
    const GraphLayout layout = TextGraphLayout(shape);
    // The row inputs exactly as laid out (names aside: the board's compiled
    // graphs name their tensors as their compiler does).
    for (int index = kHiddenInput; index <= kSlidingMaskInput; ++index) {
      const nqDNNTensorProperties& p = io->inputs[index].properties;
      // A true result from CheckTensor means a mismatch here.
      if (CheckTensor(layout.inputs[index], LayoutOf(p), false, index)) {
        fail("input " + std::to_string(index) + " is type " + std::to_string(p.type) + " " +
             DimsText(p));
      }
    }
    // The caches are the host's own buffers, handed over in place: only their
    // type and size matter. The new rows are read row by row, so their rows
    // may be wider and padded.
    for (int i = 0; i < kKvLayers; ++i) {
      for (int input : {kFirstKeyCacheInput + i, kFirstValueCacheInput + i}) {
        const TensorLayout& want = layout.inputs[input];
        const nqDNNTensorProperties& p = io->inputs[input].properties;
        // The layout's element count is compared with a size in bytes, which relies on cache
        // elements of one byte.
        if (p.type != want.type || p.aligned_byte_size != want.ElementCount()) {
          fail("cache input " + std::to_string(input) + " is type " + std::to_string(p.type) +
               " of " + std::to_string(p.aligned_byte_size) + " bytes");
        }
      }
      for (int output : {kFirstNewKeyOutput + i, kFirstNewValueOutput + i}) {
        const int64_t head_dim = layout.outputs[output].dims[1];
        const nqDNNTensorProperties& p = io->outputs[output].properties;
        // The rank is tested first, so the later terms can read dims and strides. The last row
        // needs no padding after it: 256 rows of 256 bytes at a stride of 288 need 255 * 288 + 256
        // = 73,696 bytes.
        const bool ok = p.num_dims == 2 && p.dims[0] == rows && p.dims[1] >= head_dim &&
                        TensorElementSize(p.type) == 1 && p.strides[0] >= head_dim &&
                        (rows - 1) * p.strides[0] + head_dim <= p.aligned_byte_size;
        if (!ok) fail("key/value output " + std::to_string(output) + " is " + DimsText(p));
      }
    }
    const nqDNNTensorProperties& logits = io->outputs[kLogitsOutput].properties;
    const int n = logits.num_dims;
    if (n < 2 || logits.dims[n - 2] != rows || logits.dims[n - 1] < 1) {
      fail("logits output is " + DimsText(logits));
    }
    const int64_t element = TensorElementSize(logits.type);
    // This is the stride formula of ArgmaxLogits, so the bounds tested here are those of its
    // reads; change both together. For a 2-byte type the stride comes out unchanged, 8256 / 2 * 2
    // = 8256.
    const int64_t row_stride = logits.strides[n - 2] / element * 2;
    if (row_stride < int64_t{2} * logits.dims[n - 1] ||
        (rows - 1) * row_stride + 2 * logits.dims[n - 1] > logits.aligned_byte_size) {
      fail("logits rows do not fit their buffer");
    }
  }
}

// Allocates one set of cache buffers and hands it to both graphs, so rows appended after a prefill
// run are already in place for decoding. The sizes are read from the decode graph, and the prefill
// graph's cache inputs must match them.
void TextEngine::SetupZeroCopyKv() {
  std::vector<int64_t> key_sizes(kKvLayers);
  std::vector<int64_t> value_sizes(kKvLayers);
  for (int i = 0; i < kKvLayers; ++i) {
    key_sizes[i] = decode_io_.inputs[kFirstKeyCacheInput + i].properties.aligned_byte_size;
    value_sizes[i] = decode_io_.inputs[kFirstValueCacheInput + i].properties.aligned_byte_size;
  }
  kv_cache_.Allocate(key_sizes, value_sizes);
  for (int i = 0; i < kKvLayers; ++i) {
    for (ModelIo* io : {&prefill_io_, &decode_io_}) {
      for (auto [input, buffer] :
           {std::pair{kFirstKeyCacheInput + i, &kv_cache_.KeyBuffer(i)},
            std::pair{kFirstValueCacheInput + i, &kv_cache_.ValueBuffer(i)}}) {
        nqUCPSysMem& mem = io->inputs[input].sys_mem;
        if (mem.virt_addr != nullptr) {
          // The input's own buffer is freed before its descriptor is overwritten; afterwards its
          // address would be lost and the memory leaked.
          CheckUcp(nqUCPFree(&mem), "free tensor");
        }
        // Copies the descriptor, not the memory: the input now points at the cache's buffer, and
        // ReleaseDevice recognises it by this address.
        mem = *buffer;
      }
    }
  }
}

void TextEngine::BuildFullMask(const KvCache& /*cache*/, float* mask, int32_t /*evicted*/,
                               int32_t start, int32_t valid, int32_t rows) {
  BuildChunkMask(mask, start, valid, rows, /*sliding=*/false);
}

void TextEngine::BuildSlidingMask(const KvCache& /*cache*/, float* mask, int32_t /*evicted*/,
                                  int32_t start, int32_t valid, int32_t rows) {
  BuildChunkMask(mask, start, valid, rows, /*sliding=*/true);
}

void TextEngine::QuantizeMask(const float* source, int16_t* destination, int32_t rows,
                              int32_t columns) {
  const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(columns);
  for (size_t i = 0; i < count; ++i) {
    const float v = std::round(source[i]);  // halves away from zero
    int16_t q;
    // Any comparison with NaN is false, so the negated form sends NaN here and keeps it from the
    // cast below, which is undefined for NaN and for values outside int16. Thus 40000 becomes
    // 32767, and 2.5 has already been rounded to 3.
    if (!(v < 32767.0f)) {
      q = 32767;  // also NaN
    } else if (v <= -32768.0f) {
      q = -32768;
    } else {
      q = static_cast<int16_t>(v);
    }
    destination[i] = q;
  }
}

int64_t TextEngine::OutputRowStrideBytes(const nqDNNTensor& tensor) {
  return tensor.properties.strides[0];
}

// Returns the column of the largest value in one row, read as int16 whatever the tensor's type
// code. An empty row or a tensor without dimensions gives 0.
int64_t TextEngine::ArgmaxLogits(const nqDNNTensor& logits, int32_t row) {
  const nqDNNTensorProperties& p = logits.properties;
  const int n = p.num_dims;
  const int64_t element = TensorElementSize(p.type);
  if (n < 1) return 0;
  const int64_t vocab = p.dims[n - 1];
  // The stride comes from the second to last dimension, so leading dimensions are ignored. A
  // rank-1 tensor has a single row, and its stride of 0 makes `row` irrelevant.
  const int64_t row_stride = n >= 2 ? p.strides[n - 2] / element * 2 : 0;
  const auto* values = reinterpret_cast<const int16_t*>(
      static_cast<const unsigned char*>(logits.sys_mem.virt_addr) + row * row_stride);
  if (vocab <= 0) return 0;
  // The scale is positive and maps distinct int16 values to distinct floats,
  // so the arg-max of the raw values is the arg-max of the scaled logits.
  int16_t best = values[0];
  for (int64_t i = 1; i < vocab; ++i) best = std::max(best, values[i]);
  // The second pass stops at the first column holding the maximum, so a tie goes to the lowest id:
  // for 3, 7, 7 the result is 1.
  for (int64_t i = 0; i < vocab; ++i) {
    if (values[i] == best) return i;
  }
  return 0;
}

void TextEngine::FillCommonInputs(ModelIo& io, std::span<const int64_t> chunk_ids, int32_t start,
                                  int32_t valid, const float* prompt_hidden) {
  const int32_t rows = io.rows;
  // The whole chunk must fit the mask, padding rows included: with 256 rows, start may be at most
  // 4096 - 256 = 3840 even if one row is valid. This also keeps base in BuildChunkMask from going
  // negative.
  if (valid < 1 || valid > rows || start < 0 || start > kMaskColumns - rows) {
    throw std::runtime_error("prefill chunk of " + std::to_string(valid) + " rows at " +
                             std::to_string(start) + " is outside the " +
                             std::to_string(kMaskColumns) + "-column mask layout");
  }
  chunk_ids_.assign(rows, 0);
  for (int32_t r = 0; r < rows && static_cast<size_t>(r) < chunk_ids.size(); ++r) {
    // Image placeholders are looked up as id 0, and so are padding rows. The image's actual
    // vectors can only come in through prompt_hidden below.
    chunk_ids_[r] = chunk_ids[r] == kImageTokenId ? 0 : chunk_ids[r];
  }
  chunk_hidden_.resize(static_cast<size_t>(rows) * kHiddenSize);
  embeddings_.Lookup(chunk_ids_, chunk_hidden_.data());
  if (prompt_hidden != nullptr) {
    // prompt_hidden covers the whole prompt, so this chunk's part begins `start` rows in. Only the
    // valid rows are replaced; padding rows keep the embedding of id 0.
    std::memcpy(chunk_hidden_.data(), prompt_hidden + static_cast<size_t>(start) * kHiddenSize,
                static_cast<size_t>(valid) * kHiddenSize * sizeof(float));
    if (RuntimeDebugEnabled()) {
      std::cerr << "[DEBUG] FillCommonInputs: using prebuilt_hidden, chunk_start=" << start
                << " chunk_valid=" << valid << "\n";
    }
  }
  ZeroAndCopy(io.inputs[kHiddenInput], chunk_hidden_.data());
  ZeroAndCopy(io.inputs[kIdsInput], chunk_ids_.data());
  chunk_positions_.resize(rows);
  for (int32_t r = 0; r < rows; ++r) {
    // Padding rows repeat the last valid position, in line with their mask rows: for start 256 and
    // valid 100, rows 100..255 all hold 355.
    chunk_positions_[r] = r < valid ? start + r : start + std::max(valid - 1, 0);
  }
  ZeroAndCopy(io.inputs[kPositionsInput], chunk_positions_.data());
  const size_t cells = static_cast<size_t>(rows) * kMaskColumns;
  chunk_mask_.resize(cells);
  chunk_mask_q_.resize(cells);
  BuildFullMask(kv_cache_, chunk_mask_.data(), kv_cache_.evicted_tokens(), start, valid, rows);
  QuantizeMask(chunk_mask_.data(), chunk_mask_q_.data(), rows, kMaskColumns);
  // Both masks are built in the same scratch buffers, so the full mask has to be in its tensor
  // before the sliding one overwrites them.
  ZeroAndCopy(io.inputs[kFullMaskInput], chunk_mask_q_.data());
  BuildSlidingMask(kv_cache_, chunk_mask_.data(), kv_cache_.evicted_tokens(), start, valid, rows);
  QuantizeMask(chunk_mask_.data(), chunk_mask_q_.data(), rows, kMaskColumns);
  ZeroAndCopy(io.inputs[kSlidingMaskInput], chunk_mask_q_.data());
}

void TextEngine::FillDecodeInputs(int64_t token, int32_t position) {
  std::memcpy(decode_hidden_.data(), embeddings_.GetRow(token), kHiddenSize * sizeof(float));
  ZeroAndCopy(decode_io_.inputs[kHiddenInput], decode_hidden_.data());
  ZeroAndCopy(decode_io_.inputs[kIdsInput], &token);
  ZeroAndCopy(decode_io_.inputs[kPositionsInput], &position);
  // The token sits in the last column; the earlier positions before it.
  const int32_t c = std::min(position + 1, kMaskColumns);
  // For position 600, c is 601 and j is 600: the full mask opens columns 3495..4095 and the
  // sliding one 3584..4095, the last 512. From position 4095 on, c stays at 4096 and the full mask
  // opens the whole row.
  const int32_t j = std::min(position, c - 1);
  std::fill(full_row_.begin(), full_row_.end(), kMaskBlocked);
  std::fill(sliding_row_.begin(), sliding_row_.end(), kMaskBlocked);
  if (j >= 0) {
    Allow(full_row_.data(), kMaskColumns - c, kMaskColumns - c + j);
    Allow(sliding_row_.data(), kMaskColumns - c + std::max(j - (kSlidingWindow - 1), 0),
          kMaskColumns - c + j);
  }
  QuantizeMask(full_row_.data(), full_row_q_.data(), 1, kMaskColumns);
  QuantizeMask(sliding_row_.data(), sliding_row_q_.data(), 1, kMaskColumns);
  ZeroAndCopy(decode_io_.inputs[kFullMaskInput], full_row_q_.data());
  ZeroAndCopy(decode_io_.inputs[kSlidingMaskInput], sliding_row_q_.data());
}

// Runs one chunk of the prompt, whose size is the number of valid rows, and stores its new
// key/value rows at `start`. It leaves position_ alone, so that has to be set before the first
// decode step.
void TextEngine::RunPrefillChunk(std::span<const int64_t> chunk_ids, int32_t start,
                                 const float* prompt_hidden) {
  const auto valid = static_cast<int32_t>(chunk_ids.size());
  FillCommonInputs(prefill_io_, chunk_ids, start, valid, prompt_hidden);
  RunInferSelective(prefill_io_.handle, prefill_io_.inputs, prefill_io_.outputs, CleanList(),
                    NoInvalidateList());
  const NewKvRows rows = NewKvRowsOf(prefill_io_);
  kv_cache_.AppendPrefillChunk(rows.keys, rows.values, rows.strides, start, valid);
}

// Feeds one token at position_ and returns the arg-max of the logits, a greedy choice of the next
// token.
int64_t TextEngine::RunDecodeStep(int64_t token) {
  const int32_t p = position_;
  FillDecodeInputs(token, p);
  // Checked before the run so that a bad logits type leaves the cache as it was.
  TensorElementSize(decode_io_.outputs[kLogitsOutput].properties.type);
  RunInferSelective(decode_io_.handle, decode_io_.inputs, decode_io_.outputs, CleanList(),
                    NoInvalidateList());
  const NewKvRows rows = NewKvRowsOf(decode_io_);
  // The rows are stored under the position the token was fed at, so position_ moves on only after
  // this and the arg-max; an exception before then leaves it unchanged.
  kv_cache_.AppendDecodeStep(rows.keys, rows.values, rows.strides, p);
  const int64_t next = ArgmaxLogits(decode_io_.outputs[kLogitsOutput], 0);
  position_ = p + 1;
  return next;
}

// Builds what FillCommonInputs would feed for the same chunk, but into vectors of its own and with
// the masks still as floats, so neither the graph inputs nor the scratch buffers change. There is
// no prompt_hidden here, so image rows carry the embedding of id 0. Changes to ids, positions or
// masks in one must be made in the other.
PrefillChunkInputs TextEngine::ExportPrefillChunk(std::span<const int64_t> chunk_ids, int32_t start,
                                                  int32_t valid) const {
  const int32_t rows = prefill_io_.rows;
  if (valid < 1 || valid > rows || start < 0 || start > kMaskColumns - rows) {
    throw std::runtime_error("prefill chunk of " + std::to_string(valid) + " rows at " +
                             std::to_string(start) + " is outside the " +
                             std::to_string(kMaskColumns) + "-column mask layout");
  }
  PrefillChunkInputs out;
  out.ids.assign(rows, 0);
  // chunk_ids may be shorter than the graph's rows, or even than `valid`; the rows it does not
  // reach keep id 0.
  for (int32_t r = 0; r < rows && static_cast<size_t>(r) < chunk_ids.size(); ++r) {
    out.ids[r] = chunk_ids[r] == kImageTokenId ? 0 : chunk_ids[r];
  }
  out.hidden.resize(static_cast<size_t>(rows) * kHiddenSize);
  embeddings_.Lookup(out.ids, out.hidden.data());
  out.positions.resize(rows);
  for (int32_t r = 0; r < rows; ++r) {
    out.positions[r] = r < valid ? start + r : start + std::max(valid - 1, 0);
  }
  out.full_mask.resize(static_cast<size_t>(rows) * kMaskColumns);
  out.sliding_mask.resize(out.full_mask.size());
  BuildFullMask(kv_cache_, out.full_mask.data(), kv_cache_.evicted_tokens(), start, valid, rows);
  BuildSlidingMask(kv_cache_, out.sliding_mask.data(), kv_cache_.evicted_tokens(), start, valid,
                   rows);
  return out;
}

}  // namespace gemma4
