// SPDX-License-Identifier: GPL-2.0-or-later
#include "fixtures.h"

#include <sys/mount.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

// Makes, fills and reads back the files the tests work on. Each file helper opens its own
// descriptor in a unique_fd, so it is closed on the throwing paths too, and a failed open or short
// write throws std::runtime_error. write_kivfile depends on order: write_file empties the file and
// lays down the header, then write_at adds to it.
temp_dir::temp_dir()
{
	char tmpl[] = "/tmp/kivtest.XXXXXX";
	if (!mkdtemp(tmpl))
		throw std::runtime_error("mkdtemp failed");
	path = tmpl;
}

temp_dir::~temp_dir()
{
	// With ec given, a failed removal is not thrown, which in a destructor would end the process.
	std::error_code ec;
	std::filesystem::remove_all(path, ec);
}

std::string
read_file(const std::string &path)
{
	unique_fd fd(open(path.c_str(), O_RDONLY));
	if (!fd)
		throw std::runtime_error("cannot open " + path);
	std::string data;
	char buf[65536];
	ssize_t n;
	while ((n = read(fd.get(), buf, sizeof buf)) > 0)
		data.append(buf, n);
	return data;
}

void
write_file(const std::string &path, const std::string &data)
{
	unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
	if (!fd ||
	    write(fd.get(), data.data(), data.size()) != (ssize_t)data.size())
		throw std::runtime_error("cannot write " + path);
}

void
write_at(const std::string &path, uint64_t offset, const std::string &data)
{
	// No O_TRUNC: what earlier calls wrote must survive.
	unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT, 0644));
	if (!fd || pwrite(fd.get(), data.data(), data.size(), (off_t)offset) !=
		       (ssize_t)data.size())
		throw std::runtime_error("cannot write " + path);
}

std::string
read_at(const std::string &path, uint64_t offset, size_t n)
{
	unique_fd fd(open(path.c_str(), O_RDONLY));
	std::string data(n, '\0');
	ssize_t got;
	if (!fd || (got = pread(fd.get(), data.data(), n, (off_t)offset)) < 0)
		throw std::runtime_error("cannot read " + path);
	// Near the end of the file pread returns less than n; the unused zeros are cut off.
	data.resize((size_t)got);
	return data;
}

std::string
head_bytes(const kivhead &h)
{
	return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}

void
write_kivfile(const std::string &path, const kivhead &h,
    const std::string &bitmap, const std::map<uint64_t, std::string> &blocks,
    uint64_t size)
{
	write_file(path, head_bytes(h));
	if (!bitmap.empty())
		write_at(path, h.mapunit, bitmap);
	// With dataoffset 8192 and mapunit 4096, block 3 starts at 8192 + 3 * 4096 = 20480.
	for (const auto &[k, data] : blocks)
		write_at(path, h.dataoffset + k * (uint64_t)h.mapunit, data);
	// Comes last, since a later write could lengthen the file again.
	if (size != 0 && truncate(path.c_str(), (off_t)size) != 0)
		throw std::runtime_error("cannot size " + path);
}

std::string
block(size_t n, char c)
{
	return std::string(n, c);
}

bool
private_mounts()
{
	// The static keeps the first result, failure included. unshare must precede mount, or the
	// change to private propagation would hit the namespace shared with other processes; without
	// that change, mounts could still propagate out of the new one.
	static bool done = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
	    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
	return done;
}

unsigned
test_seed()
{
	const char *env = getenv("TEST_SEED");
	unsigned seed = env != nullptr && *env != '\0'
	    ? (unsigned)strtoul(env, nullptr, 0)
	    : std::random_device{}();
	printf("random run: TEST_SEED=%u repeats it\n", seed);
	return seed;
}
