/*
 * Checks what the end of an InterfaceLease does to the shared default-interface record. The
 * fixture stores a record owned by 7 before each test. A test then creates and destroys a lease in
 * its own scope and examines a copy of the record: the detected names go when the lease's number
 * matches the owner and stay when it does not.
 */
#include "base/iface_state.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace vexa::base {
namespace {

// The record is process-wide; each test starts from a known state and puts
// the default back.
class InterfaceLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override { store(owned_by(7)); }
  void TearDown() override { store(DefaultInterfaceState{}); }

  static DefaultInterfaceState owned_by(std::uint64_t owner) {
    DefaultInterfaceState s;
    s.owner = owner;
    s.ipv4_interface = AutoDetectedInterface::known("eth0");
    s.ipv6_interface = "eth1";
    s.interface_name = "wan";
    return s;
  }
  static void store(DefaultInterfaceState s) {
    auto& cell = default_interface_state();
    std::unique_lock lock(cell.mutex);
    cell.state = std::move(s);
  }
  // The returned copy is complete before the shared lock is released, so the expectations can read
  // it without holding the mutex.
  static DefaultInterfaceState load() {
    auto& cell = default_interface_state();
    std::shared_lock lock(cell.mutex);
    return cell.state;
  }
};

TEST_F(InterfaceLeaseTest, OwnerReleaseKeepsDetectionOnWithoutNames) {
  { InterfaceLease lease(7); }
  const DefaultInterfaceState s = load();
  EXPECT_EQ(s.ipv4_interface.state, AutoDetectedInterface::State::Unknown);
  EXPECT_EQ(s.ipv4_interface.name, "");
  EXPECT_EQ(s.ipv6_interface, std::nullopt);
  // The controller's interface name is not the lease's to clear.
  EXPECT_EQ(s.interface_name, "wan");
  EXPECT_EQ(s.owner, 7u);
}

TEST_F(InterfaceLeaseTest, StaleLeaseLeavesTheNewOwnersNames) {
  { InterfaceLease stale(6); }
  const DefaultInterfaceState s = load();
  EXPECT_EQ(s.ipv4_interface.state, AutoDetectedInterface::State::Known);
  EXPECT_EQ(s.ipv4_interface.name, "eth0");
  EXPECT_EQ(s.ipv6_interface, "eth1");
}

}  // namespace
}  // namespace vexa::base
