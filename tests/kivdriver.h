/* SPDX-License-Identifier: GPL-2.0-or-later */
// Scratch setup for the device tools: the copy-on-write driver stand-in's
// state directory and the block-device nodes the tools are pointed at.
#ifndef KIVDRIVER_H
#define KIVDRIVER_H

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"
#include "run_tool.h"

// How the stand-in is set up for one run.
struct drv_setup {
	bool root = false;         // the test needs the block nodes
	bool no_ctl = false;       // stand-in loaded, control device missing
	bool no_standin = false;   // as on a machine without the driver
	std::string fail{};        // the fail file: "step ERRNO" lines
	std::string next_device{}; // what KIV_ACTIVATE writes back
};

// The tools run in dir; the stand-in keeps its state in dir/drv.  As root,
// dir also holds the nodes
//	blk	block device 259:300	kernel number 0x1030012c
//	hi	block device 8:70000	kernel number 0x00811170
//	big	block device 4095:1048575	kernel number 0xffffffff
//	link	symbolic link to blk
// and always file (regular), sub (directory), chr (link to /dev/null).
struct kiv_env {
	temp_dir dir;
	std::string state = dir / "drv";
	bool nodes = false;
	drv_setup drv;

	explicit kiv_env(const drv_setup &s = {}) : drv(s)
	{
		mkdir(state.c_str(), 0755);
		if (!drv.no_ctl)
			write_file(state + "/ctl", "");
		if (!drv.fail.empty())
			set("fail", drv.fail);
		if (!drv.next_device.empty())
			set("next_device", drv.next_device);
		write_file(dir / "file", "");
		mkdir((dir / "sub").c_str(), 0755);
		symlink("/dev/null", (dir / "chr").c_str());
		if (geteuid() != 0)
			return;
		nodes = node("blk", 259, 300) && node("hi", 8, 70000) &&
		    node("big", 4095, 1048575) &&
		    symlink("blk", (dir / "link").c_str()) == 0;
	}

	bool node(const char *name, unsigned major, unsigned minor)
	{
		return mknod((dir / name).c_str(), S_IFBLK | 0600,
			   makedev(major, minor)) == 0;
	}

	// True when the test must be skipped for want of the nodes.
	bool lacks_nodes() const { return drv.root && !nodes; }

	run_opts opts() const
	{
		run_opts o{.cwd = dir.path};
		if (!drv.no_standin) {
			o.preload = STANDIN_KIVDRIVER;
			o.env = {"KIVDRIVER_DIR=" + state};
		}
		o.timeout = 40;
		return o;
	}

	void set(const std::string &name, const std::string &content) const
	{
		write_file(state + "/" + name, content);
	}

	// What crossed: control opens, commands and syncs, one line each.
	std::string log() const
	{
		struct stat st;
		return stat((state + "/log").c_str(), &st) == 0
		    ? read_file(state + "/log")
		    : "";
	}

	// A status file served as /proc/kiv/n.
	void status(int n, const std::string &content) const
	{
		mkdir((state + "/proc").c_str(), 0755);
		set("proc/" + std::to_string(n), content);
	}
};

// Rows that name /dev/loop0 use it as a block device that is no kiv
// device: the machine's first loop device.
inline bool
lacks_loop0(const std::vector<std::string> &args)
{
	struct stat st;
	return std::find(args.begin(), args.end(), "/dev/loop0") !=
	    args.end() &&
	    (stat("/dev/loop0", &st) != 0 || !S_ISBLK(st.st_mode));
}

#define SKIP_WITHOUT_LOOP0(args)                                              \
	do {                                                                  \
		if (lacks_loop0(args))                                        \
			GTEST_SKIP() << "no loop device /dev/loop0";          \
	} while (0)

#endif
