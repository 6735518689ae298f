// SPDX-License-Identifier: GPL-2.0-or-later
// The dummy module's unchanged source, linked with the kernel stand-in:
// load and unload, the devices it prepares, transmit, the address rules,
// links made and deleted at run time, and the rollback of a failed load.
#include <algorithm>
#include <array>
#include <cerrno>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kstub.h"

namespace {

using ::PrintTo;

using mac = std::array<unsigned char, 6>;

constexpr unsigned int iff_broadcast = 0x2, iff_noarp = 0x80;

std::vector<kstub_netdev>
devices()
{
	std::vector<kstub_netdev> v(64);
	// Capping the count at the 64 slots offered keeps resize() from appending empty entries if
	// more devices were reported.
	v.resize(std::min(kstub_devices(v.data(), v.size()), 64));
	return v;
}

// The reported order is kept, and tests compare it exactly: a dummy1 made again at run time is
// expected after dummy2.
std::vector<std::string>
names()
{
	std::vector<std::string> v;
	for (const kstub_netdev &d : devices())
		v.push_back(d.name);
	return v;
}

// A failed lookup is recorded without stopping the test. The struct starts out zeroed, so the
// caller's later checks still read defined values.
kstub_netdev
device(const std::string &name)
{
	kstub_netdev d{};
	EXPECT_EQ(kstub_device(name.c_str(), &d), 0) << name;
	return d;
}

// Copies the six address bytes out of the longer dev_addr field into a type that can be compared,
// printed and kept in a set.
mac
addr_of(const kstub_netdev &d)
{
	mac m;
	std::copy(d.dev_addr, d.dev_addr + 6, m.begin());
	return m;
}

// A device as the module prepares it: its four operations, no MTU change,
// NOARP set and MULTICAST clear over the Ethernet defaults, no queue, a
// unicast, locally administered address of six bytes.
void
expect_prepared(const kstub_netdev &d)
{
	// Callers run this in loops over devices; the trace puts the device's name into each failure
	// message.
	SCOPED_TRACE(d.name);
	EXPECT_STREQ(d.kind, "dummy");
	EXPECT_EQ(d.hard_start_xmit, KSTUB_OP_DRIVER);
	EXPECT_EQ(d.set_multicast_list, KSTUB_OP_DRIVER);
	EXPECT_EQ(d.set_mac_address, KSTUB_OP_DRIVER);
	EXPECT_EQ(d.destructor, KSTUB_OP_FREE_NETDEV);
	EXPECT_EQ(d.change_mtu, KSTUB_OP_NONE);
	// Compared for equality, 0x82 in all, so a stray MULTICAST bit or any other extra flag fails
	// too.
	EXPECT_EQ(d.flags, iff_broadcast | iff_noarp);
	EXPECT_EQ(d.tx_queue_len, 0u);
	EXPECT_EQ(d.type, 1);
	EXPECT_EQ(d.hard_header_len, 14);
	EXPECT_EQ(d.mtu, 1500u);
	EXPECT_EQ(d.addr_len, 6);
	EXPECT_EQ(d.features, 0u);
	EXPECT_EQ(d.priv_size, 0);
	EXPECT_EQ(d.num_tx_queues, 1u);
	EXPECT_EQ(std::vector<unsigned char>(d.broadcast, d.broadcast + 32),
	    std::vector<unsigned char>({0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
		0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
		0, 0, 0, 0, 0}));
	// The mask keeps the multicast bit (bit 0) and the locally administered bit (bit 1). 0xfe
	// gives 0x02 and passes; a global address starting with 0x00 gives 0 and fails, so this helper
	// does not suit devices given such an address.
	EXPECT_EQ(d.dev_addr[0] & 0x03, 0x02);
	// The 26 bytes after the address, 6 to 31, must all be zero.
	EXPECT_EQ(std::count(d.dev_addr + 6, d.dev_addr + 32, 0), 26);
	EXPECT_EQ(d.tx_packets + d.tx_bytes + d.other_stats, 0u);
}

// Every test starts with the module out and the stand-in's records clear,
// and ends with it unloaded: then no device, packet or link kind may be
// left, and no kernel call may have broken the kernel's rules.
class kernel : public testing::Test {
protected:
	void SetUp() override
	{
		// A fatal failure here skips the test body but not TearDown(), which then unloads the
		// module so that the next test can start properly.
		ASSERT_FALSE(kstub_loaded());
		kstub_reset();
	}
	void TearDown() override
	{
		kstub_link_kind k;

		// Tests may unload the module themselves or see their load fail, so a module already out
		// is no error here.
		if (kstub_loaded()) {
			EXPECT_EQ(kstub_unload(), 0);
		}
		EXPECT_EQ(names(), std::vector<std::string>());
		EXPECT_EQ(kstub_kind("dummy", &k), -ENOENT);
		// Counts devices still allocated, which catches one that was unregistered but not freed
		// and so is absent from names().
		EXPECT_EQ(kstub_live_devices(), 0);
		EXPECT_EQ(kstub_live_packets(), 0);
		EXPECT_EQ(kstub_violations(), std::string());
	}
};

struct load_case {
	const char *name;
	const char *args;
	std::vector<std::string> want;
};

// A count of zero or below is not an error: the load succeeds and makes no device.
const load_case load_cases[] = {
	{"default", "", {"dummy0"}},
	{"zero", "numdummies=0", {}},
	{"negative", "numdummies=-3", {}},
	{"one", "numdummies=1", {"dummy0"}},
	{"three", "numdummies=3", {"dummy0", "dummy1", "dummy2"}},
};

// WithParamInterface is used because TestWithParam would bring in testing::Test a second time
// beside the one from kernel.
class dummy_load : public kernel,
		   public testing::WithParamInterface<load_case> {};

TEST_P(dummy_load, creates_prepared_devices_and_unload_removes_them)
{
	const load_case &c = GetParam();
	kstub_link_kind k;

	ASSERT_EQ(kstub_load(c.args), 0);
	EXPECT_EQ(names(), c.want);
	for (const kstub_netdev &d : devices())
		expect_prepared(d);
	// The link kind is registered even when no device is asked for.
	EXPECT_EQ(kstub_kind("dummy", &k), 0);
	// Each device makes one draw of six bytes: three devices mean 3 calls and 18 bytes.
	EXPECT_EQ(kstub_random_calls(), (int)c.want.size());
	EXPECT_EQ(kstub_random_bytes(), 6 * (int)c.want.size());
	EXPECT_EQ(kstub_live_devices(), (long)c.want.size());
	EXPECT_EQ(kstub_unload(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    , dummy_load, testing::ValuesIn(load_cases), row_name());

TEST_F(kernel, module_information)
{
	std::vector<std::string> info;
	const char *s;
	// Starts at 1 so that the 0 expected below must have been written by the call.
	unsigned int perm = 1;
	char value[32] = "";

	EXPECT_STREQ(kstub_modname(), "dummy");
	for (int i = 0; (s = kstub_modinfo(i)) != nullptr; i++)
		info.push_back(s);
	// Sorted so that the order in which the module's entries are listed does not matter.
	std::sort(info.begin(), info.end());
	EXPECT_EQ(info, std::vector<std::string>({"alias=rtnl-link-dummy",
	    "license=GPL", "parm=numdummies:Number of dummy pseudo devices",
	    "parmtype=numdummies:int"}));

	ASSERT_EQ(kstub_load(""), 0);
	EXPECT_EQ(kstub_param("numdummies", &perm, value, sizeof value), 0);
	EXPECT_EQ(perm, 0u);
	EXPECT_STREQ(value, "1");
}

TEST_F(kernel, link_kind_leaves_the_rest_to_the_kernel)
{
	kstub_link_kind k;

	ASSERT_EQ(kstub_load("numdummies=0"), 0);
	ASSERT_EQ(kstub_kind("dummy", &k), 0);
	EXPECT_EQ(k.priv_size, 0u);
	EXPECT_EQ(k.maxtype, 0);
	EXPECT_FALSE(k.has_policy);
	EXPECT_TRUE(k.has_setup);
	EXPECT_TRUE(k.has_validate);
	EXPECT_FALSE(k.has_newlink || k.has_changelink || k.has_dellink ||
	    k.has_get_size || k.has_fill_info || k.has_get_xstats_size ||
	    k.has_fill_xstats);
}

// The random bytes as drawn, except bit 0 cleared and bit 1 set in the
// first one.
TEST_F(kernel, address_is_random_unicast_and_local)
{
	// Three draws of six bytes, one per device. The first bytes become 0xff to 0xfe, 0x00 to 0x02,
	// and 0x01 to 0x02, where one bit is cleared and the other set.
	const unsigned char drawn[] = {0xff, 1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0,
	    0x01, 0x80, 0x7f, 0, 0, 1};

	kstub_script_random(drawn, sizeof drawn);
	ASSERT_EQ(kstub_load("numdummies=3"), 0);
	EXPECT_EQ(addr_of(device("dummy0")), mac({0xfe, 1, 2, 3, 4, 5}));
	EXPECT_EQ(addr_of(device("dummy1")), mac({0x02, 0, 0, 0, 0, 0}));
	EXPECT_EQ(addr_of(device("dummy2")), mac({0x02, 0x80, 0x7f, 0, 0, 1}));
}

TEST_F(kernel, every_device_draws_its_own_address)
{
	std::set<mac> seen;

	ASSERT_EQ(kstub_load("numdummies=3"), 0);
	// A null name lets the number be chosen, a length of -1 sends no address attribute, and the
	// last null says the resulting name is not wanted.
	ASSERT_EQ(kstub_newlink("dummy", nullptr, nullptr, -1, nullptr), 0);
	for (const kstub_netdev &d : devices())
		seen.insert(addr_of(d));
	// The set drops duplicates, so four entries from three loaded devices and one link mean that
	// all addresses differ.
	EXPECT_EQ(seen.size(), 4u);
}

TEST_F(kernel, transmit_counts_and_frees_every_packet)
{
	// The empty packet still counts as a packet: five packets, 67110 bytes.
	const unsigned int sizes[] = {60, 0, 1514, 1, 65535};
	unsigned long bytes = 0;

	ASSERT_EQ(kstub_load("numdummies=2"), 0);
	for (unsigned int n : sizes) {
		EXPECT_EQ(kstub_xmit("dummy1", n), 0) << n;
		EXPECT_EQ(kstub_live_packets(), 0) << n;
		bytes += n;
	}
	kstub_netdev d = device("dummy1");
	EXPECT_EQ(d.tx_packets, 5u);
	EXPECT_EQ(d.tx_bytes, bytes);
	EXPECT_EQ(d.other_stats, 0u);
	// The other device's counters stay at zero, so the statistics are kept per device.
	d = device("dummy0");
	EXPECT_EQ(d.tx_packets + d.tx_bytes + d.other_stats, 0u);
}

struct address_case {
	const char *name;
	mac addr;
	int want;
};

// An address is accepted if bit 0 of its first byte is clear and not all six bytes are zero. The
// local bit is not required, so 0x00, 0x11 and so on passes.
const address_case address_cases[] = {
	{"local", {0x02, 0, 0, 0, 0, 1}, 0},
	{"global", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0},
	{"only_last_byte_set", {0, 0, 0, 0, 0, 1}, 0},
	{"all_but_bit_0", {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff}, 0},
	{"zero", {0, 0, 0, 0, 0, 0}, -EADDRNOTAVAIL},
	{"multicast", {0x01, 0x00, 0x5e, 0, 0, 1}, -EADDRNOTAVAIL},
	{"odd_first_byte", {0x03, 0x11, 0x22, 0x33, 0x44, 0x55},
	    -EADDRNOTAVAIL},
	{"broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -EADDRNOTAVAIL},
};

class dummy_set_address : public kernel,
			  public testing::WithParamInterface<address_case> {};

// Only six bytes are taken, and a refused address leaves the old one.
TEST_P(dummy_set_address, stores_only_valid_addresses)
{
	const address_case &c = GetParam();
	// 0x12 already has bit 0 clear and bit 1 set, so the load leaves these bytes unchanged and
	// they can serve as the old address below.
	const unsigned char drawn[] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};

	kstub_script_random(drawn, sizeof drawn);
	ASSERT_EQ(kstub_load(""), 0);
	EXPECT_EQ(kstub_set_address("dummy0", c.addr.data()), c.want);
	kstub_netdev d = device("dummy0");
	EXPECT_EQ(addr_of(d), c.want == 0 ? c.addr :
	    mac({0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}));
	EXPECT_EQ(std::count(d.dev_addr + 6, d.dev_addr + 32, 0), 26);
}

INSTANTIATE_TEST_SUITE_P(, dummy_set_address,
    testing::ValuesIn(address_cases), row_name());

struct newlink_case {
	const char *name;
	std::vector<unsigned char> addr;
	// Separates a missing attribute, which is fine, from one sent with no bytes, which is refused;
	// addr is empty in both cases.
	bool send; // whether the address attribute is sent at all
	int want;
};

const newlink_case newlink_cases[] = {
	{"no_attribute", {}, false, 0},
	{"valid", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, true, 0},
	{"global", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, true, 0},
	{"five_bytes", {0x02, 0x11, 0x22, 0x33, 0x44}, true, -EINVAL},
	{"seven_bytes", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, true,
	    -EINVAL},
	{"empty", {}, true, -EINVAL},
	// The length is checked before the address.
	{"eight_zero_bytes", {0, 0, 0, 0, 0, 0, 0, 0}, true, -EINVAL},
	{"zero", {0, 0, 0, 0, 0, 0}, true, -EADDRNOTAVAIL},
	{"multicast", {0x01, 0x00, 0x5e, 0, 0, 1}, true, -EADDRNOTAVAIL},
	{"broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, true,
	    -EADDRNOTAVAIL},
};

class dummy_newlink : public kernel,
		      public testing::WithParamInterface<newlink_case> {};

// A refused link makes no device at all; an accepted one is prepared
// like those made at load, with the address asked for if there was one.
TEST_P(dummy_newlink, validates_the_address_attribute)
{
	const newlink_case &c = GetParam();
	// dummy0 takes the first six bytes at load, the new link the next six. Both first bytes turn
	// into 0x22, so the last byte, 0x0a or 0x0b, tells the draws apart.
	const unsigned char drawn[] = {0x20, 0, 0, 0, 0, 0x0a, 0x21, 0, 0, 0,
	    0, 0x0b};
	char name[16] = "";

	kstub_script_random(drawn, sizeof drawn);
	ASSERT_EQ(kstub_load(""), 0);
	EXPECT_EQ(kstub_newlink("dummy", nullptr, c.addr.data(),
	    c.send ? (int)c.addr.size() : -1, name), c.want);
	if (c.want != 0) {
		EXPECT_EQ(names(), std::vector<std::string>({"dummy0"}));
		EXPECT_EQ(kstub_live_devices(), 1);
		return;
	}
	EXPECT_STREQ(name, "dummy1");
	EXPECT_EQ(names(), std::vector<std::string>({"dummy0", "dummy1"}));
	kstub_netdev d = device("dummy1");
	EXPECT_EQ(std::vector<unsigned char>(d.dev_addr, d.dev_addr + 6),
	    c.send ? c.addr :
	    std::vector<unsigned char>({0x22, 0, 0, 0, 0, 0x0b}));
	// expect_prepared() insists on the local bit, which the "global" row's address lacks. The sent
	// but empty address has already returned above.
	if (c.addr.empty() || c.addr[0] & 0x02)
		expect_prepared(d);
}

INSTANTIATE_TEST_SUITE_P(
    , dummy_newlink, testing::ValuesIn(newlink_cases), row_name());

// Run-time links take the lowest free number; unloading removes them
// together with those made at load.
TEST_F(kernel, links_at_run_time_and_unload)
{
	char name[16];

	ASSERT_EQ(kstub_load("numdummies=3"), 0);
	// Opens a gap in the middle: the next unnamed link gets 1, and the one after it 3.
	EXPECT_EQ(kstub_dellink("dummy1"), 0);
	EXPECT_EQ(names(), std::vector<std::string>({"dummy0", "dummy2"}));
	EXPECT_EQ(kstub_live_devices(), 2);

	EXPECT_EQ(kstub_newlink("dummy", nullptr, nullptr, -1, name), 0);
	EXPECT_STREQ(name, "dummy1");
	EXPECT_EQ(kstub_newlink("dummy", nullptr, nullptr, -1, name), 0);
	EXPECT_STREQ(name, "dummy3");
	EXPECT_EQ(kstub_newlink("dummy", "blackhole", nullptr, -1, name), 0);
	EXPECT_STREQ(name, "blackhole");
	EXPECT_EQ(kstub_newlink("dummy", "dummy0", nullptr, -1, nullptr),
	    -EEXIST);
	// Devices are listed in the order they were registered, not by number.
	EXPECT_EQ(names(), std::vector<std::string>({"dummy0", "dummy2",
	    "dummy1", "dummy3", "blackhole"}));
	for (const kstub_netdev &d : devices())
		expect_prepared(d);

	EXPECT_EQ(kstub_dellink("dummy0"), 0);
	EXPECT_EQ(kstub_xmit("blackhole", 42), 0);
	EXPECT_EQ(kstub_unload(), 0);
	EXPECT_EQ(names(), std::vector<std::string>());
}

// Another driver's devices keep their names and stay when the module goes.
TEST_F(kernel, names_skip_other_drivers_devices)
{
	ASSERT_EQ(kstub_add_plain("dummy0"), 0);
	ASSERT_EQ(kstub_add_plain("dummy2"), 0);
	ASSERT_EQ(kstub_load("numdummies=2"), 0);
	EXPECT_EQ(kstub_newlink("dummy", nullptr, nullptr, -1, nullptr), 0);
	EXPECT_EQ(names(), std::vector<std::string>({"dummy0", "dummy2",
	    "dummy1", "dummy3", "dummy4"}));
	// A plain device cannot be deleted as a link, so the two are taken out with kstub_remove()
	// below, before TearDown() expects an empty list.
	EXPECT_EQ(kstub_dellink("dummy0"), -EOPNOTSUPP);
	EXPECT_EQ(kstub_unload(), 0);
	EXPECT_EQ(names(), std::vector<std::string>({"dummy0", "dummy2"}));
	EXPECT_EQ(kstub_remove("dummy0"), 0);
	EXPECT_EQ(kstub_remove("dummy2"), 0);
}

struct failure_case {
	const char *name;
	const char *args;
	kstub_fault fault;
	// Which call of the faulted kind fails, counted from 1.
	int nth;
	int err;
	int want;
	int devices_made; // devices prepared before the failure
};

// A device counts as made once its address is drawn. A second allocation that fails leaves 1,
// while a failure in naming or registering the second device leaves 2. The link kind comes before
// any device, hence 0.
const failure_case failure_cases[] = {
	{"alloc_second_of_three", "numdummies=3", KSTUB_FAULT_ALLOC, 2, 0,
	    -ENOMEM, 1},
	{"name_second_of_three", "numdummies=3", KSTUB_FAULT_NAME, 2,
	    -ENFILE, -ENFILE, 2},
	{"register_second_of_three", "numdummies=3", KSTUB_FAULT_REGISTER, 2,
	    -ENOBUFS, -ENOBUFS, 2},
	{"register_third_of_three", "numdummies=3", KSTUB_FAULT_REGISTER, 3,
	    -EEXIST, -EEXIST, 3},
	{"register_only", "", KSTUB_FAULT_REGISTER, 1, -EIO, -EIO, 1},
	{"link_kind", "numdummies=3", KSTUB_FAULT_LINK, 1, -EBUSY, -EBUSY, 0},
};

class dummy_failed_load : public kernel,
			  public testing::WithParamInterface<failure_case> {};

// A failed load returns the kernel's error and leaves no device and no
// link kind; a load after it starts afresh.
TEST_P(dummy_failed_load, leaves_nothing_behind)
{
	const failure_case &c = GetParam();
	kstub_link_kind k;

	kstub_fail(c.fault, c.nth, c.err);
	EXPECT_EQ(kstub_load(c.args), c.want);
	EXPECT_FALSE(kstub_loaded());
	EXPECT_EQ(names(), std::vector<std::string>());
	EXPECT_EQ(kstub_kind("dummy", &k), -ENOENT);
	EXPECT_EQ(kstub_live_devices(), 0);
	// Every prepared device draws once, so the number of draws shows how far the load got before
	// it failed.
	EXPECT_EQ(kstub_random_calls(), c.devices_made);
	// Checked before the second load, so a broken rule is tied to the rollback.
	EXPECT_EQ(kstub_violations(), std::string());

	ASSERT_EQ(kstub_load(""), 0);
	EXPECT_EQ(names(), std::vector<std::string>({"dummy0"}));
}

INSTANTIATE_TEST_SUITE_P(, dummy_failed_load,
    testing::ValuesIn(failure_cases), row_name());

} // namespace
