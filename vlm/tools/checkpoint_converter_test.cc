// gemma4_model_tool convert on a random checkpoint in the published layout
// (written by testing/write_gemma4_checkpoint.py): what it refuses, that a
// refusal leaves nothing behind, and what the tool's converted homes hold in
// both weight modes.
#include "tools/checkpoint_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/npu/container/model_file.h"
#include "platform/npu/gemma4_graph_contract.h"
#include "platform/npu/gemma4_model_home.h"
#include "platform/npu/runtime/half.h"
#include "platform/npu/testing/temp_dir.h"
#include "tools/cache_calibration.h"

namespace gemma4 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The run's tiny checkpoint (about 1 GB; the fixture tiny_checkpoint writes
// it once for every test that reads it), and a directory for damaged copies.
class CheckpointConverterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new standin::TempDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path Checkpoint() { return TARN_TINY_CHECKPOINT; }

  // A copy of the checkpoint to damage: the tensors are copied, the rest too.
  static fs::path Copy(const std::string& name) {
    const fs::path to = dir_->File(name);
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(Checkpoint())) {
      fs::copy_file(entry.path(), to / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
    }
    return to;
  }

  static standin::TempDir* dir_;
};

standin::TempDir* CheckpointConverterTest::dir_ = nullptr;

// The safetensors header of `file`, edited by `edit` and written back in
// place: the metadata entry is dropped to make room and the text padded with
// spaces to the old length, so the tensors' bytes stay where they are.
void EditHeader(const fs::path& file, const std::function<void(json&)>& edit) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  uint64_t length = 0;
  f.read(reinterpret_cast<char*>(&length), 8);
  std::string text(length, ' ');
  f.read(text.data(), static_cast<std::streamsize>(length));
  json header = json::parse(text);
  header.erase("__metadata__");
  edit(header);
  std::string out = header.dump();
  ASSERT_LE(out.size(), length);
  out.resize(length, ' ');
  f.seekp(8);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
}

// Byte offset in the file of tensor `name`'s data.
uint64_t DataOffset(const fs::path& file, const std::string& name) {
  std::ifstream f(file, std::ios::binary);
  uint64_t length = 0;
  f.read(reinterpret_cast<char*>(&length), 8);
  std::string text(length, ' ');
  f.read(text.data(), static_cast<std::streamsize>(length));
  return 8 + length + json::parse(text)[name]["data_offsets"][0].get<uint64_t>();
}

// Writes model.safetensors.index.json placing every tensor of the directory's
// model.safetensors there, and `extra` too.
void WriteIndex(const fs::path& dir, const std::string& extra = "") {
  std::ifstream f(dir / "model.safetensors", std::ios::binary);
  uint64_t length = 0;
  f.read(reinterpret_cast<char*>(&length), 8);
  std::string text(length, ' ');
  f.read(text.data(), static_cast<std::streamsize>(length));
  const json header = json::parse(text);
  json map = json::object();
  for (const auto& [name, entry] : header.items()) {
    if (name != "__metadata__") map[name] = "model.safetensors";
  }
  if (!extra.empty()) map[extra] = "model.safetensors";
  WriteText(dir / "model.safetensors.index.json",
            json{{"metadata", json::object()}, {"weight_map", map}}.dump());
}

constexpr bool kSanitized = TARN_SANITIZED != 0;

constexpr char kQNorm3[] = "model.language_model.layers.3.self_attn.q_norm.weight";
constexpr char kKProj2[] = "model.language_model.layers.2.self_attn.k_proj.weight";

TEST_F(CheckpointConverterTest, RefusesBadCheckpointsAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* message;  // part of the refusal
  } cases[] = {
      {"missing tensor",
       [](const fs::path& d) {
         EditHeader(d / "model.safetensors", [](json& h) {
           h["model.language_model.layers.2.self_attn.x_proj.weight"] = h[kKProj2];
           h.erase(kKProj2);
         });
       },
       "lacks tensor model.language_model.layers.2.self_attn.k_proj.weight"},
      {"wrong shape",
       [](const fs::path& d) {
         EditHeader(d / "model.safetensors", [](json& h) { h[kQNorm3]["shape"] = {2, 128}; });
       },
       "layers.3.self_attn.q_norm.weight has shape [2, 128]; the configuration implies [256]"},
      {"wrong dtype",
       [](const fs::path& d) {
         EditHeader(d / "model.safetensors", [](json& h) { h[kQNorm3]["dtype"] = "I16"; });
       },
       "has dtype I16; expected BF16, F16 or F32"},
      {"byte count disagrees with the shape",
       [](const fs::path& d) {
         EditHeader(d / "model.safetensors", [](json& h) { h[kQNorm3]["shape"] = {255}; });
       },
       "holds 512 bytes, but BF16 of its shape needs 510"},
      {"truncated file",
       [](const fs::path& d) {
         fs::resize_file(d / "model.safetensors", fs::file_size(d / "model.safetensors") - 4096);
       },
       "outside the"},
      {"bad header",
       [](const fs::path& d) {
         std::fstream f(d / "model.safetensors", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(8);
         f.write("[", 1);
       },
       "the header is not a JSON object"},
      {"header length out of bounds",
       [](const fs::path& d) {
         std::fstream f(d / "model.safetensors", std::ios::in | std::ios::out | std::ios::binary);
         const uint64_t length = uint64_t{1} << 40;
         f.write(reinterpret_cast<const char*>(&length), 8);
       },
       "exceeds 100 MiB"},
      {"offsets out of range",
       [](const fs::path& d) {
         EditHeader(d / "model.safetensors", [](json& h) {
           h[kQNorm3]["data_offsets"] = {uint64_t{1} << 40, (uint64_t{1} << 40) + 512};
         });
       },
       "outside the"},
      {"overlapping tensors",
       [](const fs::path& d) {
         EditHeader(d / "model.safetensors", [](json& h) {
           const uint64_t at = h[kKProj2]["data_offsets"][0].get<uint64_t>();
           h[kQNorm3]["data_offsets"] = {at, at + 512};
         });
       },
       "overlaps"},
      {"NaN in a weight",
       [](const fs::path& d) {
         const fs::path file = d / "model.safetensors";
         const uint64_t at = DataOffset(file, kKProj2) + 2 * 1536 * 7 + 10;
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(at));
         const uint16_t nan = 0x7FC0;
         f.write(reinterpret_cast<const char*>(&nan), 2);
       },
       "layers.2.self_attn.k_proj.weight holds a non-finite value (row 7)"},
      {"index placing a tensor in a shard that lacks it",
       [](const fs::path& d) { WriteIndex(d, "model.language_model.extra.weight"); },
       "lacks 'model.language_model.extra.weight', which the index places there"},
      {"a configuration value the graphs cannot honour",
       [](const fs::path& d) {
         json c = json::parse(ReadText(d / "config.json"));
         c["text_config"]["sliding_window"] = 1024;
         WriteText(d / "config.json", c.dump());
       },
       "text_config.sliding_window is 1024; this service needs 512"},
      {"a fixed size that differs",
       [](const fs::path& d) {
         json c = json::parse(ReadText(d / "config.json"));
         c["text_config"]["rope_parameters"]["full_attention"]["rope_type"] = "yarn";
         WriteText(d / "config.json", c.dump());
       },
       "text_config.rope_parameters.full_attention.rope_type is \"yarn\""},
      {"unsupported tokenizer",
       [](const fs::path& d) {
         WriteText(d / "tokenizer.json", R"({"model": {"type": "WordPiece", "vocab": {}}})");
       },
       "tokenizer.json: not a tokenizer this service can load"},
      {"tokenizer without the chat markers",
       [](const fs::path& d) {
         std::string text = ReadText(d / "tokenizer.json");
         for (size_t at = text.find("\"<turn|>\""); at != std::string::npos;
              at = text.find("\"<turn|>\"", at)) {
           text.replace(at, 9, "\"<tUrn|>\"");
         }
         WriteText(d / "tokenizer.json", text);
       },
       "\"<turn|>\" is not the single id 106"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ckpt = Copy("damaged");
    c.damage(ckpt);
    ConvertOptions o;
    o.checkpoint = ckpt.string();
    o.home = dir_->File("home");
    ConvertReport report;
    const standin::Status status = ConvertCheckpoint(o, &report);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.ToString().find(c.message), std::string::npos) << status.ToString();
    EXPECT_FALSE(fs::exists(o.home));
    EXPECT_FALSE(fs::exists(o.home + ".partial"));
    fs::remove_all(ckpt);
  }
}

// A bfloat16 value of the checkpoint's tensor `name`, element `index`.
float CheckpointValue(const fs::path& file, const std::string& name, uint64_t index) {
  std::ifstream f(file, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(DataOffset(file, name) + 2 * index));
  uint16_t bits = 0;
  f.read(reinterpret_cast<char*>(&bits), 2);
  return standin::BFloat16ToFloat(bits);
}

// The cache scales `gemma4_model_tool convert` printed into `log`, one line
// "  LAYER: KEY, VALUE" a layer after the heading.
void PrintedScales(const fs::path& log, std::vector<float>* key, std::vector<float>* value) {
  std::istringstream in(ReadText(log));
  std::string line;
  while (std::getline(in, line) && line.find("cache scales") == std::string::npos) {
  }
  int layer = 0;
  float k = 0.0f;
  float v = 0.0f;
  while (std::getline(in, line) && std::sscanf(line.c_str(), " %d: %g, %g", &layer, &k, &v) == 3) {
    key->push_back(k);
    value->push_back(v);
  }
}

// The homes the tool converted from the checkpoint (fixture
// tiny_checkpoint_homes): int8, and bfloat16 read through an index of shards
// (the plain build only: under the sanitizers every conversion takes minutes;
// the int8 one covers the converter's memory handling there, and the
// numbers are checked in the plain build).
TEST_F(CheckpointConverterTest, ConvertsInBothWeightModes) {
  const fs::path file = Checkpoint() / "model.safetensors";
  std::vector<std::string> modes;
  std::istringstream list(TARN_TINY_CHECKPOINT_HOMES);
  for (std::string mode; std::getline(list, mode, ',');) modes.push_back(mode);
  ASSERT_EQ(modes.size(), kSanitized ? 1u : 2u);
  for (const std::string& mode : modes) {
    SCOPED_TRACE(mode);
    const standin::BlobType matrix_type =
        mode == "int8" ? standin::BlobType::kInt8 : standin::BlobType::kBFloat16;
    const std::string home = std::string(TARN_TINY_CHECKPOINT) + "-" + mode;
    const Gemma4ModelHome files(home);
    ASSERT_TRUE(fs::is_directory(files.model_dir)) << home;
    EXPECT_FALSE(fs::exists(home + ".partial"));
    EXPECT_TRUE(fs::exists(files.tokenizer));
    std::vector<float> key_scales;
    std::vector<float> value_scales;
    PrintedScales(home + ".log", &key_scales, &value_scales);
    ASSERT_EQ(key_scales.size(), static_cast<size_t>(kKvLayers)) << ReadText(home + ".log");

    // The text model: both graphs, the checkpoint's configuration, the
    // shared layers without key/value weights, matrices in the mode's type.
    std::unique_ptr<standin::ModelFile> text;
    ASSERT_TRUE(standin::ModelFile::Open(files.text_model, {}, &text).ok());
    const standin::Manifest& m = text->manifest();
    ASSERT_EQ(m.graphs.size(), 2u);
    EXPECT_EQ(m.graphs[0].config["num_hidden_layers"], 20);
    EXPECT_EQ(m.graphs[0].config["intermediate_size"], 64);
    auto blob = [&](const std::string& name) { return text->FindBlob(name); };
    ASSERT_NE(blob("layers.19.self_attn.q_proj"), nullptr);
    EXPECT_EQ(blob("layers.19.self_attn.k_proj"), nullptr);
    EXPECT_EQ(blob("layers.19.mlp.gate_proj")->dims, (std::vector<int64_t>{128, 1536}));
    EXPECT_EQ(blob("layers.0.mlp.gate_proj")->dims, (std::vector<int64_t>{64, 1536}));
    EXPECT_EQ(blob("embed_tokens")->type, matrix_type);
    EXPECT_EQ(blob("layers.4.self_attn.k_proj")->dims, (std::vector<int64_t>{512, 1536}));
    EXPECT_EQ(blob("layers.4.self_attn.k_cache_scale")->type, standin::BlobType::kFloat32);

    // The host's table: the checkpoint's rows times sqrt(1536) in bfloat16.
    std::ifstream table(files.token_embeddings, std::ios::binary);
    for (const int64_t id : {int64_t{0}, int64_t{106}, int64_t{262143}}) {
      for (const int64_t col : {int64_t{0}, int64_t{777}}) {
        table.seekg(static_cast<std::streamoff>(2 * (id * kHiddenSize + col)));
        uint16_t bits = 0;
        table.read(reinterpret_cast<char*>(&bits), 2);
        const float want = CheckpointValue(file, "model.language_model.embed_tokens.weight",
                                           static_cast<uint64_t>(id * kHiddenSize + col)) *
                           39.25f;
        EXPECT_NEAR(standin::Float16ToFloat(bits), want, std::fabs(want) * 1e-3 + 1e-6);
      }
    }
    EXPECT_EQ(fs::file_size(files.token_embeddings),
              static_cast<uintmax_t>(kVocabSize * kHiddenSize * 2));

    std::unique_ptr<standin::ModelFile> vision;
    ASSERT_TRUE(standin::ModelFile::Open(files.vision_model, {}, &vision).ok());
    EXPECT_EQ(vision->manifest().graphs[0].config["hidden_size"], 64);

    // The cache scales are the calibrated ones: the model file holds what
    // the tool printed (to its six digits), and the calibration inputs, run
    // again on the finished home, reach the headroom's share of the int8
    // range in every layer, neither saturating nor wasting it.
    for (int i = 0; i < kKvLayers; ++i) {
      const std::string layer = "layers." + std::to_string(i) + ".self_attn.";
      const float k = *static_cast<const float*>(text->BlobData(*blob(layer + "k_cache_scale")));
      const float v = *static_cast<const float*>(text->BlobData(*blob(layer + "v_cache_scale")));
      EXPECT_NEAR(k, key_scales[i], std::fabs(k) * 1e-5f) << layer;
      EXPECT_NEAR(v, value_scales[i], std::fabs(v) * 1e-5f) << layer;
    }
    if (matrix_type == standin::BlobType::kInt8 && !kSanitized) {
      CachePeaks peaks;
      ASSERT_TRUE(MeasureCachePeaks(home, dir_->path(), &peaks).ok());
      const int expected = static_cast<int>(127 / kCacheHeadroom);
      for (int i = 0; i < kKvLayers; ++i) {
        EXPECT_NEAR(peaks.key[i], expected, 6) << "keys of layer " << i;
        EXPECT_NEAR(peaks.value[i], expected, 6) << "values of layer " << i;
      }
    }
  }
}

TEST_F(CheckpointConverterTest, RefusesAnExistingHome) {
  ConvertOptions o;
  o.checkpoint = Checkpoint().string();
  o.home = dir_->File("taken");
  fs::create_directories(o.home);
  WriteText(fs::path(o.home) / "keep", "x");
  ConvertReport report;
  const standin::Status status = ConvertCheckpoint(o, &report);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.ToString().find("exists"), std::string::npos);
  EXPECT_TRUE(fs::exists(fs::path(o.home) / "keep"));
}

}  // namespace
}  // namespace gemma4
