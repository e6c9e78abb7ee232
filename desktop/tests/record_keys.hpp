// The keys of the status window's records, in the order the commands write them, and a record's
// keys as an answer has them.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace test_support {

inline const std::vector<std::string> status_keys = {
    "running",     "problem",        "outputDevice", "driver",        "sampleRate",   "bufferFrames",
    "midiInputs",  "audioInput",     "recording",    "testingInput",  "inputDevices", "preferredInput",
    "plugins",     "keyboard",       "keyboardProblem", "projectLanes", "lastNote",   "noteCount"};
inline const std::vector<std::string> levels_keys = {"peakLeft", "peakRight", "bands", "inputPeak"};
inline const std::vector<std::string> devices_keys = {"outputs", "inputs", "output", "followsDefault",
                                                      "input",   "volume", "muted",  "systemWide"};
inline const std::vector<std::string> connection_keys = {"id",          "site",         "browser", "connectedSeconds",
                                                         "idleSeconds", "playsProject", "jobs"};

inline std::vector<std::string> keys_of(const nlohmann::ordered_json& record) {
  std::vector<std::string> keys;
  if (record.is_object())
    for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

}  // namespace test_support
