// SPDX-License-Identifier: GPL-2.0-or-later
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "run_tool.h"

namespace
{

using ::PrintTo;

const std::string banner =
    "gxm_dump: v1.2.3, dist of git branch master, commit 57aca005\n";

std::string
usage(const std::string &prog = "gxm_dump")
{
	return "Usage: " + prog +
	       " [-r start,end | -w addr val] PCI-tag\n"
	       "       PCI-tag: bus:dev.func\n\n";
}

// libpci never frees its access record: its leak is no fault of the tool.
std::string
lsan_env(const temp_dir &dir)
{
	write_file(dir / "lsan.supp", "leak:libpci.so.3\n");
	return "LSAN_OPTIONS=print_suppressions=0:suppressions=" +
	       dir / "lsan.supp";
}

// What the stand-in's memory holds at a physical address before a run.
uint32_t
pattern(uint64_t phys)
{
	return 0xC0000000u | (uint32_t)(phys & 0x0FFFFFFF);
}

std::string
lines(uint64_t base, uint32_t from, uint32_t to)
{
	std::string s;
	char line[32];
	for (uint64_t off = from; off <= to; off += 4) {
		snprintf(line, sizeof line, "0x%4.4X: 0x%8.8X\n", (unsigned)off,
		    pattern(base + off));
		s += line;
	}
	return s;
}

std::string
le32(uint32_t v)
{
	std::string s(4, '\0');
	for (int i = 0; i < 4; i++)
		s[i] = (char)(v >> (8 * i));
	return s;
}

// The resource file of a device whose region 2 is [base, base + size).
std::string
resource(uint64_t base, uint64_t size, uint64_t flags)
{
	std::string s;
	char line[64];
	for (int i = 0; i < 7; i++) {
		unsigned long long b = 0, e = 0, f = 0;
		if (i == 2 && size != 0) {
			b = base;
			e = base + size - 1;
			f = flags;
		}
		snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n",
		    b, e, f);
		s += line;
	}
	return s;
}

// A 64-bit prefetchable memory region, as the kernel reports one.
constexpr uint64_t MEM64 = 0x14220c;

const uint64_t card_base = 0xd0000000;
const uint64_t card_size = 0x10000;

// A machine for the stand-in: a PCI tree in its sysfs form and physical
// memory, in a directory an unprivileged user can read.
struct fake_pci {
	temp_dir dir;

	fake_pci()
	{
		chmod(dir.path.c_str(), 0755);
		mkdir((dir / "devices").c_str(), 0755);
		write_file(dir / "log", "");
		chmod((dir / "log").c_str(), 0666);
	}

	// Adds a device with 64 KiB of registers at its base: past the end of
	// a smaller region they are there too, but must stay unread.
	void device(const std::string &name, const char *vendor,
	    const char *device, uint64_t base = card_base,
	    uint64_t size = card_size, uint64_t flags = MEM64)
	{
		std::string d = dir / ("devices/" + name);
		mkdir(d.c_str(), 0755);
		write_file(d + "/vendor", std::string(vendor) + "\n");
		write_file(d + "/device", std::string(device) + "\n");
		write_file(d + "/resource", resource(base, size, flags));
		std::string regs;
		for (uint64_t off = 0; off < 0x10000; off += 4)
			regs += le32(pattern(base + off));
		write_at(dir / "mem", base, regs);
	}

	uint32_t reg(uint64_t phys)
	{
		uint32_t v = 0;
		unique_fd fd(open((dir / "mem").c_str(), O_RDONLY));
		EXPECT_EQ(pread(fd.get(), &v, 4, (off_t)phys), 4);
		return v;
	}

	// The options of a run on this machine, through the stand-in.
	run_opts on_machine(run_opts o)
	{
		o.preload = STANDIN_PCIDEV;
		o.env.push_back("PCIDEV_ROOT=" + dir.path);
		o.env.push_back(lsan_env(dir));
		return o;
	}

	run_result run(const std::vector<std::string> &args, run_opts o = {})
	{
		return run_tool(TOOL_GXM_DUMP, args, on_machine(o));
	}

	// The same with standard output redirected by the shell, as in
	// ">/dev/full".
	run_result run_to(const char *redirect,
	    const std::vector<std::string> &args, run_opts o = {})
	{
		return run_redirected(TOOL_GXM_DUMP, {args.begin() + 1, args.end()},
		    redirect, on_machine(o));
	}
};

// The machine of the command-line table: the card, devices not in the
// table (another vendor's device, a device of vendor 0x1002 that is not
// supported, another vendor with a supported device ID) and a supported
// card in another PCI domain.
void
populate(fake_pci &m)
{
	m.device("0000:01:00.0", "0x1002", "0x7100");
	m.device("0000:00:00.0", "0x8086", "0x29c0", 0, 0);
	m.device("0000:10:1f.0", "0x1002", "0x7107");
	m.device("0000:02:00.0", "0x1003", "0x7100");
	m.device("0001:03:00.0", "0x1002", "0x9456", 0xd0100000);
}

struct args_case {
	const char *name;
	std::vector<std::string> args;
	std::string want_out = ""; // after the banner
	std::string want_err = "";
	int want_status = 0;
};

const std::string no_tag =
    "No PCI tag provided. Please provide a pci tag of the form xx:xx.x.\n";

const args_case args_cases[] = {
    {.name = "no_arguments",
	.args = {"./gxm"},
	.want_err =
	    "Missing argument: please provide a PCI tag\n \n" + usage("./gxm"),
	.want_status = 1},
    {.name = "range_missing",
	.args = {"gxm_dump", "01:00.0", "-r"},
	.want_err = "Unable to read range:  -r\n" + usage(),
	.want_status = 1},
    {.name = "range_one_number",
	.args = {"gxm_dump", "-r", "7200", "01:00.0"},
	.want_err = "Unable to read range:  7200\n" + usage(),
	.want_status = 1},
    {.name = "range_not_hex",
	.args = {"gxm_dump", "-r", "z,7300", "01:00.0"},
	.want_err = "Unable to read range:  z,7300\n" + usage(),
	.want_status = 1},
    {.name = "range_start_unaligned",
	.args = {"gxm_dump", "-r", "7202,7300", "01:00.0"},
	.want_err = "gxm_dump: range start 0x7202 not four byte aligned\n",
	.want_status = 1},
    {.name = "range_start_unaligned_short",
	.args = {"gxm_dump", "-r", "6,0", "01:00.0"},
	.want_err = "gxm_dump: range start 0x0006 not four byte aligned\n",
	.want_status = 1},
    // Numbers too wide for 32 bits read as the largest value on both
    // targets, as on the 32-bit one, never as their low bits.
    {.name = "range_wider_than_32_bits",
	.args = {"gxm_dump", "-r", "100007200,100007204", "01:00.0"},
	.want_err = "gxm_dump: range start 0xFFFFFFFF not four byte aligned\n",
	.want_status = 1},
    {.name = "addr_wider_than_32_bits",
	.args = {"gxm_dump", "-w", "100007200", "5", "1:0.0"},
	.want_err = "gxm_dump: addr 0xFFFFFFFF not four byte aligned\n",
	.want_status = 1},
    {.name = "tag_wider_than_32_bits",
	.args = {"gxm_dump", "100000001:0.0"},
	.want_err = "Unable to find PCI device at FFFFFFFF:00.00.\n",
	.want_status = 1},
    {.name = "addr_missing",
	.args = {"gxm_dump", "01:00.0", "-w"},
	.want_err = "Unable to read addr:  -w\n" + usage(),
	.want_status = 1},
    {.name = "addr_not_hex",
	.args = {"gxm_dump", "-w", "xyz", "5", "01:00.0"},
	.want_err = "Unable to read addr:  xyz\n" + usage(),
	.want_status = 1},
    {.name = "addr_unaligned",
	.args = {"gxm_dump", "-w", "7201", "5", "01:00.0"},
	.want_err = "gxm_dump: addr 0x7201 not four byte aligned\n",
	.want_status = 1},
    {.name = "value_missing",
	.args = {"gxm_dump", "01:00.0", "-w", "7200"},
	.want_err = "Unable to read value:  -w\n" + usage(),
	.want_status = 1},
    {.name = "value_not_hex",
	.args = {"gxm_dump", "-w", "7200", "zz", "01:00.0"},
	.want_err = "Unable to read value:  zz\n" + usage(),
	.want_status = 1},
    {.name = "unknown_option",
	.args = {"gxm_dump", "-x", "01:00.0"},
	.want_err = "Unknown option -x\n" + usage(),
	.want_status = 1},
    {.name = "option_glued",
	.args = {"gxm_dump", "-r7200,7300", "01:00.0"},
	.want_err = "Unknown option -r7200,7300\n" + usage(),
	.want_status = 1},
    {.name = "lone_dash",
	.args = {"gxm_dump", "01:00.0", "-"},
	.want_err = "Unknown option -\n" + usage(),
	.want_status = 1},
    {.name = "tag_unreadable",
	.args = {"gxm_dump", "1.0"},
	.want_err = "Unable to parse the PCI tag argument:  1.0\n" + usage(),
	.want_status = 1},
    {.name = "first_failure_counts",
	.args = {"gxm_dump", "zz", "-x"},
	.want_err = "Unable to parse the PCI tag argument:  zz\n" + usage(),
	.want_status = 1},
    {.name = "no_tag",
	.args = {"gxm_dump", "-r", "7200,7300"},
	.want_err = no_tag,
	.want_status = 1},
    // The two arguments after -w are address and value, whatever they hold.
    {.name = "tag_after_addr_is_value",
	.args = {"gxm_dump", "-w", "7200", "01:00.0"},
	.want_err = no_tag,
	.want_status = 1},
    {.name = "default_range",
	.args = {"gxm_dump", "01:00.0"},
	.want_out = lines(card_base, 0x7200, 0x7300)},
    {.name = "tag_short",
	.args = {"gxm_dump", "-r", "7200,7204", "1:0.0"},
	.want_out = lines(card_base, 0x7200, 0x7204)},
    {.name = "tag_colons",
	.args = {"gxm_dump", "-r", "7200,7204", "01:00:0"},
	.want_out = lines(card_base, 0x7200, 0x7204)},
    {.name = "tag_is_hex",
	.args = {"gxm_dump", "10:1f.0"},
	.want_err = "Unknown device: 0x1002:0x7107 (10:1F.00).\n",
	.want_status = 1},
    {.name = "tag_after_range",
	.args = {"gxm_dump", "01:00.0", "-r", "7200,7204"},
	.want_out = lines(card_base, 0x7200, 0x7204)},
    {.name = "range_prefix_and_tail",
	.args = {"gxm_dump", "-r", "0x7200,0X7204zz", "1:0.0"},
	.want_out = lines(card_base, 0x7200, 0x7204)},
    {.name = "last_tag_counts",
	.args = {"gxm_dump", "02:00.0", "-r", "7200,7200", "1:0.0"},
	.want_out = lines(card_base, 0x7200, 0x7200)},
    {.name = "write_then_dump",
	.args = {"gxm_dump", "-w", "7200", "5", "-r", "7200,7200", "1:0.0"},
	.want_out = lines(card_base, 0x7200, 0x7200)},
    {.name = "dump_then_write",
	.args = {"gxm_dump", "-r", "7200,7300", "-w", "7204", "0x5", "1:0.0"},
	.want_out = "Writing value: 0x7204: 0x00000005\n"
		    "New value: 0x7204: 0x00000005\n"},
    // domain 0, bus 1, device 0 read as bus 0, device 1, function 0
    {.name = "domain_prefixed",
	.args = {"gxm_dump", "0000:01:00.0"},
	.want_err = "Unable to find PCI device at 00:01.00.\n",
	.want_status = 1},
    {.name = "domain_not_compared",
	.args = {"gxm_dump", "-r", "7200,7200", "03:00.0"},
	.want_out = lines(0xd0100000, 0x7200, 0x7200)},
    // Bus 0x100 is not bus 0 cut to eight bits.
    {.name = "tag_above_ff",
	.args = {"gxm_dump", "100:0.0"},
	.want_err = "Unable to find PCI device at 100:00.00.\n",
	.want_status = 1},
    {.name = "no_device",
	.args = {"gxm_dump", "01:00.1"},
	.want_err = "Unable to find PCI device at 01:00.01.\n",
	.want_status = 1},
    {.name = "vendor_compared",
	.args = {"gxm_dump", "02:00.0"},
	.want_err = "Unknown device: 0x1003:0x7100 (02:00.00).\n",
	.want_status = 1},
};

class gxm_dump_args : public testing::TestWithParam<args_case>
{
};

TEST_P(gxm_dump_args, runs)
{
	const args_case &c = GetParam();
	fake_pci m;
	populate(m);
	run_result r = m.run(c.args);
	EXPECT_EQ(r.out, banner + c.want_out);
	EXPECT_EQ(r.err, c.want_err);
	EXPECT_EQ(r.status, c.want_status);
	// Only a write stores anything, and only at its address.
	for (uint32_t off = 0x7200; off <= 0x7300; off += 4) {
		if (c.want_out.rfind("Writing", 0) == 0 && off == 0x7204)
			EXPECT_EQ(m.reg(card_base + off), 5u);
		else
			EXPECT_EQ(
			    m.reg(card_base + off), pattern(card_base + off))
			    << std::hex << off;
	}
}

INSTANTIATE_TEST_SUITE_P(
    , gxm_dump_args, testing::ValuesIn(args_cases), row_name());

// Lines that cannot reach standard output make a run that did its work a
// failure; the other failures keep their own message and status.
struct output_case {
	const char *name;
	std::vector<std::string> args;
	const char *redirect;
	std::string want_err;
	int want_status;
	uint32_t want_7204 = 0; // the register after the run; 0: as it was
};

const std::string full_disk =
    "Unable to write to standard output: No space left on device.\n";

const output_case output_cases[] = {
    {.name = "dump_full",
	.args = {"gxm_dump", "1:0.0"},
	.redirect = ">/dev/full",
	.want_err = full_disk,
	.want_status = 1},
    // Only the banner is lost.
    {.name = "empty_dump_full",
	.args = {"gxm_dump", "-r", "7204,7200", "1:0.0"},
	.redirect = ">/dev/full",
	.want_err = full_disk,
	.want_status = 1},
    // The store is made; the run fails all the same.
    {.name = "write_full",
	.args = {"gxm_dump", "-w", "7204", "5", "1:0.0"},
	.redirect = ">/dev/full",
	.want_err = full_disk,
	.want_status = 1,
	.want_7204 = 5},
    {.name = "dump_closed",
	.args = {"gxm_dump", "-r", "7200,7200", "1:0.0"},
	.redirect = ">&-",
	.want_err =
	    "Unable to write to standard output: Bad file descriptor.\n",
	.want_status = 1},
    {.name = "unknown_device_full",
	.args = {"gxm_dump", "2:0.0"},
	.redirect = ">/dev/full",
	.want_err = "Unknown device: 0x1003:0x7100 (02:00.00).\n",
	.want_status = 1},
    {.name = "no_devmem_full",
	.args = {"gxm_dump", "1:0.0"},
	.redirect = ">/dev/full",
	.want_err = "Unable to open /dev/mem: No such file or directory.\n",
	.want_status = 2},
};

class gxm_dump_output : public testing::TestWithParam<output_case>
{
};

TEST_P(gxm_dump_output, checked)
{
	const output_case &c = GetParam();
	fake_pci m;
	populate(m);
	if (c.want_status == 2)
		rename((m.dir / "mem").c_str(), (m.dir / "mem.away").c_str());
	run_result r = m.run_to(c.redirect, c.args);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.want_err);
	EXPECT_EQ(r.status, c.want_status);
	if (c.want_status != 2) {
		EXPECT_EQ(m.reg(card_base + 0x7204),
		    c.want_7204 != 0 ? c.want_7204
				     : pattern(card_base + 0x7204));
	}
}

INSTANTIATE_TEST_SUITE_P(
    , gxm_dump_output, testing::ValuesIn(output_cases), row_name());

// Started with a standard descriptor closed, the tool must not take
// /dev/mem as that descriptor: the report and the messages would be
// written into memory at offset 0.
TEST(gxm_dump, closed_descriptors_leave_memory_alone)
{
	for (const char *redirect : {">&-", "2>&-", "<&- >&- 2>&-"}) {
		SCOPED_TRACE(redirect);
		fake_pci m;
		populate(m);
		const std::string mem = m.dir / "mem";
		const off_t size = (off_t)std::filesystem::file_size(mem);
		const std::string low = read_at(mem, 0, 4096);
		m.run_to(redirect, {"gxm_dump", "-r", "7200,7300", "1:0.0"});
		EXPECT_EQ((off_t)std::filesystem::file_size(mem), size);
		// Whole pages compared: a diff of them is too long to read.
		EXPECT_TRUE(read_at(mem, 0, 4096) == low);
		EXPECT_EQ(m.reg(card_base + 0x7204), pattern(card_base + 0x7204));
	}
}

// The table's first and last records, one between, and IDs that are not
// in it, the end record's zeros among them.
struct id_case {
	const char *name;
	const char *vendor;
	const char *device;
	bool supported = false;
};

const id_case id_cases[] = {
    {.name = "first",
	.vendor = "0x1002",
	.device = "0x7100",
	.supported = true},
    {.name = "middle",
	.vendor = "0x1002",
	.device = "0x9614",
	.supported = true},
    {.name = "last", .vendor = "0x1002", .device = "0x9456", .supported = true},
    {.name = "between", .vendor = "0x1002", .device = "0x7107"},
    {.name = "zeros", .vendor = "0x0000", .device = "0x0000"},
};

class gxm_dump_ids : public testing::TestWithParam<id_case>
{
};

TEST_P(gxm_dump_ids, looks_up)
{
	const id_case &c = GetParam();
	fake_pci m;
	m.device("0000:05:00.0", c.vendor, c.device);
	run_result r = m.run({"gxm_dump", "-r", "7200,7200", "5:0.0"});
	if (c.supported) {
		EXPECT_EQ(r.out, banner + lines(card_base, 0x7200, 0x7200));
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
	} else {
		char want[64];
		snprintf(want, sizeof want,
		    "Unknown device: 0x%04X:0x%04X (05:00.00).\n",
		    (unsigned)strtoul(c.vendor, nullptr, 16),
		    (unsigned)strtoul(c.device, nullptr, 16));
		EXPECT_EQ(r.out, banner);
		EXPECT_EQ(r.err, want);
		EXPECT_EQ(r.status, 1);
		// Refused before "/dev/mem" is opened.
		EXPECT_EQ(read_file(m.dir / "log"), "");
	}
}

INSTANTIATE_TEST_SUITE_P(
    , gxm_dump_ids, testing::ValuesIn(id_cases), row_name());

// Runs against the card alone, with its region 2 as given (the card's own
// unless a row says otherwise).
struct card_case {
	const char *name;
	uint64_t base = card_base;
	uint64_t size = card_size;
	std::vector<std::string> args;
	std::string want_out = ""; // after the banner
	std::string want_err = "";
	int want_status = 0;
	// Empty: the open, the mapping of the region and the close.
	std::string want_log = "";
	bool no_mem = false; // no physical memory file: "/dev/mem" is missing
	bool as_nobody = false; // run without the right to open "/dev/mem"
};

const card_case card_cases[] = {
    {.name = "range_one_line",
	.args = {"gxm_dump", "-r", "7200,7200", "1:0.0"},
	.want_out = lines(card_base, 0x7200, 0x7200)},
    {.name = "range_end_below_start",
	.args = {"gxm_dump", "-r", "7204,7200", "1:0.0"}},
    {.name = "range_end_unaligned",
	.args = {"gxm_dump", "-r", "7200,7302", "1:0.0"},
	.want_out = lines(card_base, 0x7200, 0x7300)},
    {.name = "range_whole_region",
	.size = 0x20,
	.args = {"gxm_dump", "-r", "0,1f", "1:0.0"},
	.want_out = lines(card_base, 0, 0x1c)},
    {.name = "range_to_region_end",
	.size = 0x7304,
	.args = {"gxm_dump", "1:0.0"},
	.want_out = lines(card_base, 0x7200, 0x7300)},
    {.name = "range_past_region_end",
	.size = 0x7300,
	.args = {"gxm_dump", "1:0.0"},
	.want_err =
	    "gxm_dump: offset 0x7300 outside the 0x7300 byte register region\n",
	.want_status = 1},
    {.name = "range_beyond_region",
	.size = 0x1000,
	.args = {"gxm_dump", "-r", "7200,7200", "1:0.0"},
	.want_err =
	    "gxm_dump: offset 0x7200 outside the 0x1000 byte register region\n",
	.want_status = 1},
    {.name = "range_at_top_of_offsets",
	.size = 0x1000,
	.args = {"gxm_dump", "-r", "fffffffc,ffffffff", "1:0.0"},
	.want_err =
	    "gxm_dump: offset 0xFFFFFFFC outside the 0x1000 byte register region\n",
	.want_status = 1},
    {.name = "write_last_register",
	.size = 0x7204,
	.args = {"gxm_dump", "-w", "7200", "a", "1:0.0"},
	.want_out = "Writing value: 0x7200: 0x0000000A\n"
		    "New value: 0x7200: 0x0000000A\n"},
    {.name = "write_beyond_region",
	.size = 0x7200,
	.args = {"gxm_dump", "-w", "7200", "a", "1:0.0"},
	.want_err =
	    "gxm_dump: offset 0x7200 outside the 0x7200 byte register region\n",
	.want_status = 1},
    // The region sits above 4 GiB: it is mapped there on both targets.
    {.name = "region_above_4g",
	.base = 0x4000000000,
	.args = {"gxm_dump", "-r", "7200,7204", "1:0.0"},
	.want_out = lines(0x4000000000, 0x7200, 0x7204),
	.want_log = "open /dev/mem 02 = ok\n"
		    "mmap 0x4000000000 0x10000 prot 3 flags 1 = ok\n"
		    "close /dev/mem\n"},
    {.name = "region_without_base",
	.base = 0,
	.size = 0,
	.args = {"gxm_dump", "1:0.0"},
	.want_err = "Unable to map IO memory: Success.\n",
	.want_status = 1,
	.want_log = "open /dev/mem 02 = ok\nclose /dev/mem\n"},
    // A base that is no page boundary fails the mapping; its error counts,
    // not the close's.
    {.name = "mapping_fails",
	.base = card_base + 0x800,
	.args = {"gxm_dump", "1:0.0"},
	.want_err = "Unable to map IO memory: Invalid argument.\n",
	.want_status = 1,
	.want_log = "open /dev/mem 02 = ok\n"
		    "mmap 0xd0000800 0x10000 prot 3 flags 1 = EINVAL\n"
		    "close /dev/mem\n"},
    {.name = "devmem_missing",
	.args = {"gxm_dump", "1:0.0"},
	.want_err = "Unable to open /dev/mem: No such file or directory.\n",
	.want_status = 2,
	.want_log = "open /dev/mem 02 = ENOENT\n",
	.no_mem = true},
    {.name = "devmem_denied",
	.args = {"gxm_dump", "1:0.0"},
	.want_err = "Unable to open /dev/mem: Permission denied.\n",
	.want_status = 13,
	.want_log = "open /dev/mem 02 = EACCES\n",
	.as_nobody = true},
};

class gxm_dump_card : public testing::TestWithParam<card_case>
{
};

TEST_P(gxm_dump_card, runs)
{
	const card_case &c = GetParam();
	fake_pci m;
	m.device("0000:01:00.0", "0x1002", "0x7100", c.base, c.size);
	run_opts o;
	if (c.no_mem)
		unlink((m.dir / "mem").c_str());
	if (c.as_nobody) {
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root to run as nobody";
		chmod((m.dir / "mem").c_str(), 0600);
		o.uid = nobody_uid;
		o.gid = nogroup_gid;
	}
	run_result r = m.run(c.args, o);
	EXPECT_EQ(r.out, banner + c.want_out);
	EXPECT_EQ(r.err, c.want_err);
	EXPECT_EQ(r.status, c.want_status);
	char log[128];
	snprintf(log, sizeof log,
	    "open /dev/mem 02 = ok\n"
	    "mmap 0x%llx 0x%llx prot 3 flags 1 = ok\n"
	    "close /dev/mem\n",
	    (unsigned long long)c.base, (unsigned long long)c.size);
	EXPECT_EQ(
	    read_file(m.dir / "log"), c.want_log.empty() ? log : c.want_log);
	if (c.want_out.empty() && !c.no_mem && c.base != 0) {
		EXPECT_EQ(m.reg(c.base + 0x7200), pattern(c.base + 0x7200));
	}
}

INSTANTIATE_TEST_SUITE_P(
    , gxm_dump_card, testing::ValuesIn(card_cases), row_name());

// The register at 0x7210 keeps its top byte whatever is written: what the
// write prints second is a new load from the device.
TEST(gxm_dump, write_reads_back_from_device)
{
	fake_pci m;
	m.device("0000:01:00.0", "0x1002", "0x7100");
	run_result r = m.run({"gxm_dump", "-w", "7210", "12345678", "1:0.0"},
	    {.env = {"PCIDEV_STICKY=d0007210"}});
	EXPECT_EQ(r.out, banner + "Writing value: 0x7210: 0x12345678\n"
				  "New value: 0x7210: 0xC0345678\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(m.reg(card_base + 0x7210), 0xC0345678u);
	EXPECT_EQ(m.reg(card_base + 0x720c), pattern(card_base + 0x720c));
	EXPECT_EQ(m.reg(card_base + 0x7214), pattern(card_base + 0x7214));

	// Its neighbour in the same page takes the whole value.
	r = m.run({"gxm_dump", "-w", "7214", "12345678", "1:0.0"},
	    {.env = {"PCIDEV_STICKY=d0007210"}});
	EXPECT_EQ(r.out, banner + "Writing value: 0x7214: 0x12345678\n"
				  "New value: 0x7214: 0x12345678\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(m.reg(card_base + 0x7210), 0xC0345678u);
	EXPECT_EQ(m.reg(card_base + 0x7214), 0x12345678u);
}

// An I/O-space region holds port numbers: mapping one from "/dev/mem" would
// reach unrelated memory.
TEST(gxm_dump, io_space_region_is_not_mapped)
{
	fake_pci m;
	m.device("0000:01:00.0", "0x1002", "0x7100", 0xe000, 0x100, 0x40101);
	run_result r = m.run({"gxm_dump", "-r", "0,8", "1:0.0"});
	EXPECT_EQ(r.out, banner);
	EXPECT_EQ(r.err, "Unable to map IO memory: Invalid argument.\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(read_file(m.dir / "log"),
	    "open /dev/mem 02 = ok\nclose /dev/mem\n");
}

// This machine's own bus, through libpci's default method, without the
// stand-in.
struct real_dev {
	std::string name;
	unsigned bus = 0, dev = 0, func = 0, vendor = 0, device = 0;
};

std::vector<real_dev>
real_bus()
{
	std::vector<real_dev> devs;
	std::error_code ec; // no bus: no device
	for (const auto &e :
	    std::filesystem::directory_iterator("/sys/bus/pci/devices", ec)) {
		real_dev r{e.path().filename()};
		unsigned dom;
		if (sscanf(r.name.c_str(), "%x:%x:%x.%x", &dom, &r.bus, &r.dev,
			&r.func) != 4)
			continue;
		std::string p = "/sys/bus/pci/devices/" + r.name;
		r.vendor =
		    strtoul(read_file(p + "/vendor").c_str(), nullptr, 16);
		r.device =
		    strtoul(read_file(p + "/device").c_str(), nullptr, 16);
		devs.push_back(r);
	}
	return devs;
}

run_result
run_real(const temp_dir &dir, const std::string &tag)
{
	return run_tool(
	    TOOL_GXM_DUMP, {"gxm_dump", tag}, {.env = {lsan_env(dir)}});
}

TEST(gxm_dump_real_bus, tag_without_device)
{
	std::vector<real_dev> devs = real_bus();
	if (devs.empty())
		GTEST_SKIP() << "no PCI bus in /sys/bus/pci/devices";
	std::set<unsigned> used;
	for (const real_dev &d : devs)
		used.insert(d.bus << 8 | d.dev << 3 | d.func);
	unsigned tagv = 0xFFFF;
	while (used.count(tagv))
		tagv--;
	char tag[16], want[64];
	snprintf(
	    tag, sizeof tag, "%x:%x.%x", tagv >> 8, tagv >> 3 & 31, tagv & 7);
	snprintf(want, sizeof want,
	    "Unable to find PCI device at %02X:%02X.%02X.\n", tagv >> 8,
	    tagv >> 3 & 31, tagv & 7);
	temp_dir dir;
	run_result r = run_real(dir, tag);
	EXPECT_EQ(r.out, banner);
	EXPECT_EQ(r.err, want);
	EXPECT_EQ(r.status, 1);
}

// The scan alone leaves the IDs at 0: the tool must ask for them.
TEST(gxm_dump_real_bus, unsupported_device_by_its_ids)
{
	std::vector<real_dev> devs = real_bus();
	const real_dev *pick = nullptr;
	for (const real_dev &d : devs) {
		int same = 0;
		for (const real_dev &o : devs)
			same += o.bus == d.bus && o.dev == d.dev &&
				o.func == d.func;
		if (d.vendor != 0x1002 && same == 1) {
			pick = &d;
			break;
		}
	}
	if (pick == nullptr)
		GTEST_SKIP()
		    << "no unsupported PCI device in /sys/bus/pci/devices";
	char tag[16], want[64];
	snprintf(tag, sizeof tag, "%x:%x.%x", pick->bus, pick->dev, pick->func);
	snprintf(want, sizeof want,
	    "Unknown device: 0x%04X:0x%04X (%02X:%02X.%02X).\n", pick->vendor,
	    pick->device, pick->bus, pick->dev, pick->func);
	temp_dir dir;
	run_result r = run_real(dir, tag);
	EXPECT_EQ(r.out, banner);
	// Refused before "/dev/mem": no open error, whatever this machine has.
	EXPECT_EQ(r.err, want);
	EXPECT_EQ(r.status, 1);
}

} // namespace
