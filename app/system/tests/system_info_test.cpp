#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/system/gpu_info.h"
#include "app/system/system_info.h"

namespace kivo_lib::system {
namespace {

TEST(GpuInfoFromProc, Table) {
  const std::string cpuinfo =
      "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 9B14\nflags\t\t: fpu\n\n"
      "processor\t: 1\nmodel name\t: AMD EPYC 9B14\n";
  struct Case {
    const char* what;
    std::string cpuinfo;
    std::string meminfo;
    std::optional<std::string> name;
    MemoryInfo memory;
  } cases[] = {
      {"typical", cpuinfo, "MemTotal:       24682152 kB\nMemFree:         7456936 kB\nMemAvailable:   18784984 kB\n",
       "AMD EPYC 9B14", {18784984ull * 1024, 24682152ull * 1024, (24682152ull - 18784984ull) * 1024}},
      {"old kernel without MemAvailable", cpuinfo, "MemTotal: 1000 kB\nMemFree: 400 kB\n", "AMD EPYC 9B14",
       {400 * 1024, 1000 * 1024, 600 * 1024}},
      {"nothing readable", "", "", std::nullopt, {0, 0, 0}},
      {"no model name line", "processor : 0\nCPU part : 0xd0c\n", "MemTotal: 10 kB\nMemAvailable: 4 kB\n",
       std::nullopt, {4096, 10240, 6144}},
      {"available above total is clamped", cpuinfo, "MemTotal: 10 kB\nMemAvailable: 40 kB\n", "AMD EPYC 9B14",
       {10240, 10240, 0}},
      {"garbled figure", cpuinfo, "MemTotal: lots\nMemAvailable: 4 kB\n", "AMD EPYC 9B14", {0, 0, 0}},
      {"similar keys are not confused", "model name extra: X\nmodel name: Real\n",
       "MemTotalX: 5 kB\nMemTotal: 8 kB\nMemAvailable: 2 kB\n", "Real", {2048, 8192, 6144}},
  };
  for (const Case& c : cases) {
    const GpuInfo info = gpu_info_from_proc(c.cpuinfo, c.meminfo);
    EXPECT_EQ(info.name, c.name) << c.what;
    EXPECT_EQ(info.memory_info.free, c.memory.free) << c.what;
    EXPECT_EQ(info.memory_info.total, c.memory.total) << c.what;
    EXPECT_EQ(info.memory_info.used, c.memory.used) << c.what;
  }
}

TEST(GpuInfo, ThisMachineReportsItsMemory) {
  const GpuInfo info = this_machine_gpu();
  EXPECT_GT(info.memory_info.total, 0u);
  EXPECT_EQ(info.memory_info.used + info.memory_info.free, info.memory_info.total);
}

TEST(SystemInfoJson, CompactWithKeysInOrder) {
  kivo_lib::handlers::system::SystemInfo info{"pod-\"7f3a\"", "0.11.16", GpuInfo{"Mac", MemoryInfo{}},
                                              "user and \"pid\" namespaces\n", "Full: \"sealed\""};
  EXPECT_EQ(info.to_json_text(),
            "{\"machine_id\":\"pod-\\\"7f3a\\\"\",\"kivo_version\":\"0.11.16\",\"gpu\":{\"name\":\"Mac\","
            "\"memory_info\":{\"free\":0,\"total\":0,\"used\":0}},"
            "\"picture_workers\":\"user and \\\"pid\\\" namespaces\\n\",\"picture_protection\":\"Full: \\\"sealed\\\"\"}");
  info.gpu.name.reset();
  info.gpu.memory_info = {1, 18446744073709551615ull, 2};
  EXPECT_EQ(info.gpu.to_json_text(),
            "{\"name\":null,\"memory_info\":{\"free\":1,\"total\":18446744073709551615,\"used\":2}}");
}

TEST(SystemInfoCommand, AnswersThisMachine) {
  auto first = kivo_lib::handlers::system::system_info("not decided yet", "Decided later.");
  auto second = kivo_lib::handlers::system::system_info("a system-call filter", "Partial.");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  const auto a = nlohmann::ordered_json::parse(*first);
  const auto b = nlohmann::ordered_json::parse(*second);
  std::vector<std::string> keys;
  for (const auto& [key, value] : a.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"machine_id", "kivo_version", "gpu", "picture_workers", "picture_protection"}));
  EXPECT_EQ(a["kivo_version"], "0.11.16");
  EXPECT_EQ(a["machine_id"], b["machine_id"]);
  EXPECT_TRUE(a["gpu"]["memory_info"]["total"].is_number_unsigned());
  EXPECT_EQ(a["picture_workers"], "not decided yet");
  EXPECT_EQ(b["picture_workers"], "a system-call filter");
  EXPECT_EQ(b["picture_protection"], "Partial.");
  EXPECT_EQ(a.dump(), *first);  // compact: no white space outside the texts
}

}  // namespace
}  // namespace kivo_lib::system
