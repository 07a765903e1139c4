// The neuron model fixtures of the zk2 compiler tests (tests/data/zk2_models): each a
// JSON object whose "functions" hold the lowered update functions.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexakit/SNNCompiler/snn_compiler_zk2/flow/zk2_translator.hpp"

inline const std::filesystem::path kModels = std::filesystem::path(VEXAKIT_TEST_DATA) / "zk2_models";

inline nlohmann::ordered_json load_model(const std::filesystem::path& p) {
  std::ifstream in(p);
  return nlohmann::ordered_json::parse(in);
}

// The model's functions under their keys, or under the name `renames` gives a key.
inline vexakit::FuncDict model_funcs(const nlohmann::ordered_json& model,
                                          const std::map<std::string, std::string>& renames = {}) {
  vexakit::FuncDict funcs;
  for (const auto& f : model.at("functions")) {
    std::string key = f.at("key").get<std::string>();
    if (auto it = renames.find(key); it != renames.end()) key = it->second;
    funcs.push_back({key, vexakit::LoweredFunc{f.at("name").get<std::string>(),
                                                    f.at("args").get<std::vector<std::string>>(),
                                                    f.at("stablehlo").get<std::string>()}});
  }
  return funcs;
}
