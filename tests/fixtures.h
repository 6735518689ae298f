/* SPDX-License-Identifier: GPL-2.0-or-later */
// Small helpers that build test inputs in a temporary directory.
#ifndef FIXTURES_H
#define FIXTURES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kiv/kiv.h"

// A fresh directory under /tmp, removed with everything in it at scope end.
struct temp_dir {
	std::string path;
	temp_dir();
	~temp_dir();
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;
	std::string operator/(const std::string &name) const
	{
		return path + "/" + name;
	}
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
// Writes data at offset, creating the file if needed; the rest stays a hole.
void write_at(const std::string &path, uint64_t offset, const std::string &data);
// Up to n bytes of the file from offset, for files too big to read whole.
std::string read_at(const std::string &path, uint64_t offset, size_t n);

// A well-formed header: version 1, the given layout, everything else 0.
kivhead make_head(uint32_t mapunit, uint32_t mapsize, uint32_t dataoffset,
    uint16_t flags = 0);
std::string head_bytes(const kivhead &h);

// Writes a kivfile: header at 0, bitmap at mapunit, block k of blocks at
// dataoffset + k * mapunit.  Slots not given stay holes.  A non-zero size
// sets the file's length (a partial last block, or trailing holes).
void write_kivfile(const std::string &path, const kivhead &h,
    const std::string &bitmap, const std::map<uint64_t, std::string> &blocks,
    uint64_t size = 0);

// A block of n bytes, all equal to c.
std::string block(size_t n, char c);

// Moves this test process into a mount namespace of its own, once, so that
// its mounts vanish with it and no other test sees them.  False where that
// is not possible (not root).
bool private_mounts();

#endif
