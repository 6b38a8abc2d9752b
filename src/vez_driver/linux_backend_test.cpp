/*
 * Checks that the real backend leaves neither a descriptor nor a mapping behind, with /dev/null
 * and /dev/zero as the nodes. The tests count what the process holds, let opening fail at
 * different depths or drop an open backend, and count again. The helpers read both counts from
 * /proc/self.
 */
#include "vez_driver/linux_backend.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "vez_driver/device.hpp"
#include "vez_driver/testing/rig.hpp"

namespace vez_driver {
namespace {

using testing::error_text;

// The directory stream's own descriptor is counted too, but it is in each count alike and so
// cancels out when two are compared.
std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

// Mappings of `path` in this process.
std::size_t mappings_of(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) count += line.find(path) != std::string::npos;
  return count;
}

TEST(LinuxBackend, MissingNodeFailsToOpen) {
  const auto before = open_descriptors();
  EXPECT_EQ(error_text(Device::open("/nonexistent/vez0")), "open VEZ device: No such file or directory");
  EXPECT_EQ(open_descriptors(), before);
}

TEST(LinuxBackend, UnmappableNodeClosesItsDescriptor) {
  const auto before = open_descriptors();
  // /dev/null opens but cannot be mapped, so this fails while the descriptor is already held.
  EXPECT_EQ(error_text(Device::open("/dev/null")), "map configuration BAR: No such device");
  EXPECT_EQ(open_descriptors(), before);
}

TEST(LinuxBackend, FailedAttachUnmapsTheWindowAndClosesTheDescriptor) {
  const auto descriptors = open_descriptors();
  const auto mappings = mappings_of("/dev/zero");
  // /dev/zero maps but answers no such ioctl, so opening gets past the mapping and fails at the
  // attach.
  EXPECT_EQ(error_text(Device::open("/dev/zero")), "attach VEZ: Inappropriate ioctl for device");
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(mappings_of("/dev/zero"), mappings);
}

TEST(LinuxBackend, AccessesTheMappedWindowAndReleasesItWhenDropped) {
  const auto descriptors = open_descriptors();
  const auto mappings = mappings_of("/dev/zero");
  {
    auto backend = LinuxBackend::open("/dev/zero");
    ASSERT_TRUE(backend);
    EXPECT_EQ(mappings_of("/dev/zero"), mappings + 1);
    // A shared mapping of /dev/zero starts as zeros and keeps what is stored, so the writes below
    // can be read back.
    EXPECT_EQ((*backend)->read32(last_register_offset), 0u);
    (*backend)->write32(last_register_offset, 0xDEADBEEF);
    (*backend)->write32(0, 1);
    EXPECT_EQ((*backend)->read32(last_register_offset), 0xDEADBEEFu);
    EXPECT_EQ((*backend)->ioctl(0x0000ED22, 0), std::error_code(ENOTTY, std::system_category()));
    const auto start = (*backend)->now();
    (*backend)->sleep(std::chrono::microseconds(100));
    EXPECT_GE((*backend)->now() - start, std::chrono::microseconds(100));
  }
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(mappings_of("/dev/zero"), mappings);
}

}  // namespace
}  // namespace vez_driver
