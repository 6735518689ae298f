/* SPDX-License-Identifier: GPL-2.0-or-later */
// Small helpers that build test inputs in a temporary directory.
#ifndef FIXTURES_H
#define FIXTURES_H

#include <unistd.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/kiv.h"

// The rows of a test table carry their name in a field "name": it names
// each test of the table (row_name() as the last argument of
// INSTANTIATE_TEST_SUITE_P) and shows the row in failure messages.  A
// table in an anonymous namespace makes PrintTo visible there with
// `using ::PrintTo;`.
template <typename Row>
concept named_row = requires(const Row &r)
{
	std::string_view(r.name);
};

struct row_name {
	template <named_row Row>
	std::string operator()(const testing::TestParamInfo<Row> &info) const
	{
		return std::string(info.param.name);
	}
};

template <named_row Row>
void
PrintTo(const Row &row, std::ostream *os)
{
	*os << row.name;
}

// A descriptor of the tests' own, closed when it goes out of scope, so
// that an assertion that fails halfway leaks none.
struct unique_fd {
	int fd = -1;
	unique_fd() = default;
	explicit unique_fd(int f) : fd(f) {}
	unique_fd(unique_fd &&o) noexcept : fd(std::exchange(o.fd, -1)) {}
	unique_fd &operator=(unique_fd &&o) noexcept
	{
		std::swap(fd, o.fd);
		return *this;
	}
	~unique_fd()
	{
		if (fd >= 0)
			::close(fd);
	}
	int get() const { return fd; }
	explicit operator bool() const { return fd >= 0; }
};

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
void write_at(
    const std::string &path, uint64_t offset, const std::string &data);
// Up to n bytes of the file from offset, for files too big to read whole.
std::string read_at(const std::string &path, uint64_t offset, size_t n);

// A kivfile header as a case gives it, in designated initialisers: the
// fields it does not name are those of a well-formed header, version 1
// and everything else 0.
struct head_of {
	uint32_t magic = KIVMAGIC;
	int16_t version = 1;
	uint16_t flags = 0;
	uint32_t mapunit = 0;
	uint32_t mapsize = 0;
	uint32_t dataoffset = 0;
	uint32_t rdosize = 0;
	uint32_t fingerprint = 0;
	uint32_t kivblocks = 0;

	constexpr operator kivhead() const
	{
		return {.magic = magic,
		    .version = version,
		    .flags = flags,
		    .mapunit = mapunit,
		    .mapsize = mapsize,
		    .dataoffset = dataoffset,
		    .rdosize = rdosize,
		    .fingerprint = fingerprint,
		    .kivblocks = kivblocks};
	}
};

std::string head_bytes(const kivhead &h);

// Writes a kivfile: header at 0, bitmap at mapunit, block k of blocks at
// dataoffset + k * mapunit.  Slots not given stay holes.  A non-zero size
// sets the file's length (a partial last block, or trailing holes).
void write_kivfile(const std::string &path, const kivhead &h,
    const std::string &bitmap, const std::map<uint64_t, std::string> &blocks,
    uint64_t size = 0);

// A block of n bytes, all equal to c.
std::string block(size_t n, char c);

// The seed of a random run: TEST_SEED from the environment when set, else a
// new one.  It is printed, so that a failing run can be repeated with
// TEST_SEED=<seed>.
unsigned test_seed();

// Moves this test process into a mount namespace of its own, once, so that
// its mounts vanish with it and no other test sees them.  False where that
// is not possible (not root).
bool private_mounts();

#endif
