// What a Gemma 4 model home holds and where: the one place that names its
// folders and files. The server, the model tool (which writes homes), the
// benchmarks and the tests all build their paths from here; the shell and
// JavaScript drivers that cannot include it say so beside their copy.
//
//   HOME/model/gemma4-e2b_vit_ptq.nqm                      vision encoder
//   HOME/model/gemma4-e2b_lm_chunk_256_cache_4096_ptq.nqm  text decoder
//   HOME/model/tok_embeddings.bin                          host embedding table
//   HOME/tokenizer/tokenizer.json                          the tokenizer
//   HOME/tokenizer/tokenizer_config.json                   its configuration
//
// The two model files are the board's compiled graphs or files written by
// the model tool; both kinds of home have this layout.
//
// Names only: nothing here looks at the file system. Constants and a value
// type; safe to use from any thread.
#ifndef VLM_PLATFORM_NPU_GEMMA4_MODEL_HOME_H_
#define VLM_PLATFORM_NPU_GEMMA4_MODEL_HOME_H_

#include <array>
#include <string>

namespace gemma4 {

// The home's two folders.
inline constexpr char kModelDirName[] = "model";
inline constexpr char kTokenizerDirName[] = "tokenizer";

// The files of kModelDirName.
inline constexpr char kVisionModelFileName[] = "gemma4-e2b_vit_ptq.nqm";
inline constexpr char kTextModelFileName[] = "gemma4-e2b_lm_chunk_256_cache_4096_ptq.nqm";
inline constexpr char kTokenEmbeddingsFileName[] = "tok_embeddings.bin";

// The files of kTokenizerDirName, copied unchanged from a published
// checkpoint.
inline constexpr char kTokenizerFileName[] = "tokenizer.json";
inline constexpr char kTokenizerConfigFileName[] = "tokenizer_config.json";
inline constexpr std::array<const char*, 2> kTokenizerFileNames = {kTokenizerFileName,
                                                                   kTokenizerConfigFileName};

// The paths of one home's folders and files. Each is the home, "/", and the
// name relative to the home, joined as text (a home ending in "/" gives "//",
// which names the same file); an empty home means the current directory, and
// each path is then the relative name alone.
struct Gemma4ModelHome {
  explicit Gemma4ModelHome(const std::string& home);

  // The five files above, in the order of the table.
  std::array<std::string, 5> Files() const;

  std::string home;
  std::string model_dir;         // HOME/model
  std::string vision_model;      // HOME/model/gemma4-e2b_vit_ptq.nqm
  std::string text_model;        // HOME/model/gemma4-e2b_lm_chunk_256_cache_4096_ptq.nqm
  std::string token_embeddings;  // HOME/model/tok_embeddings.bin
  std::string tokenizer_dir;     // HOME/tokenizer
  std::string tokenizer;         // HOME/tokenizer/tokenizer.json
  std::string tokenizer_config;  // HOME/tokenizer/tokenizer_config.json
};

}  // namespace gemma4

#endif  // VLM_PLATFORM_NPU_GEMMA4_MODEL_HOME_H_
