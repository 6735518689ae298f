// SPDX-License-Identifier: GPL-2.0-or-later
#include "run_tool.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"

extern char **environ;

namespace {

[[noreturn]] void
child_fail(const char *what)
{
	dprintf(2, "run_tool: %s: %s\n", what, strerror(errno));
	_exit(127);
}

void
set_nonblock(int fd)
{
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

double
now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Types input on the terminal's master side; a terminal takes little at a
// time.
void
type_input(int master, const std::string &input, double deadline)
{
	size_t sent = 0;
	while (sent < input.size() && now() < deadline) {
		ssize_t put = write(master, input.data() + sent,
		    input.size() - sent);
		if (put > 0)
			sent += put;
		else if (put < 0 && errno != EAGAIN && errno != EINTR)
			break;
		else
			usleep(1000);
	}
}

// Whether entry, "NAME=value", is replaced or unset by one of the extras.
bool
overridden(const char *entry, const std::vector<std::string> &extra)
{
	size_t len = strcspn(entry, "=");
	for (const auto &e : extra) {
		if (e.compare(0, e.find('='), entry, len) == 0)
			return true;
	}
	return false;
}

// Our environment with the extras applied: LD_PRELOAD only as asked for.
std::vector<std::string>
child_env(const run_opts &opts)
{
	std::vector<std::string> envs;
	std::string asan = "ASAN_OPTIONS=";
	for (char **e = environ; *e; e++) {
		if (!opts.preload.empty() && strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
			asan = std::string(*e) + ":";
		else if (strncmp(*e, "LD_PRELOAD=", 11) != 0 &&
		    !overridden(*e, opts.env))
			envs.push_back(*e);
	}
	if (!opts.preload.empty()) {
		envs.push_back("LD_PRELOAD=" + opts.preload);
		// The sanitizer runtime would insist on being first.
		envs.push_back(asan + "verify_asan_link_order=0");
	}
	for (const auto &e : opts.env) {
		if (e.find('=') != std::string::npos)
			envs.push_back(e);
	}
	return envs;
}

// The pointers execve takes, into strings that outlive the child's start.
std::vector<char *>
pointers(std::vector<std::string> &strings)
{
	std::vector<char *> v;
	for (auto &s : strings)
		v.push_back(s.data());
	v.push_back(nullptr);
	return v;
}

// Both ends of the child's standard descriptors.  Every one is closed on
// exec, so that the child keeps only the copies it makes.
struct child_fds {
	unique_fd in[2], out[2], err[2]; // [0] the read end, [1] the write end
	unique_fd master, slave;         // the terminal, if one is asked for
};

void
open_pipe(unique_fd (&ends)[2])
{
	int p[2];
	if (pipe2(p, O_CLOEXEC)) {
		perror("pipe");
		abort();
	}
	ends[0] = unique_fd(p[0]);
	ends[1] = unique_fd(p[1]);
}

// The terminal exists, with its size, before the child starts.
void
open_pty(child_fds &fds)
{
	struct winsize ws = {24, 80, 0, 0};
	fds.master = unique_fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
	int master = fds.master.get();
	const char *name = master < 0 || grantpt(master) || unlockpt(master)
			       ? nullptr
			       : ptsname(master);
	if (name)
		fds.slave =
		    unique_fd(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
	if (!name || !fds.slave || ioctl(fds.slave.get(), TIOCSWINSZ, &ws)) {
		perror("pseudo-terminal");
		abort();
	}
}

// In the child, which must not allocate: its standard descriptors, its
// directory and its user, then the program.
[[noreturn]] void
exec_child(const std::string &path, char *const args[], char *const envp[],
    const run_opts &opts, const child_fds &fds)
{
	if (opts.pty) {
		int slave = fds.slave.get();
		if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0)
			child_fail("controlling terminal");
		dup2(slave, 0);
		dup2(slave, 1);
		dup2(slave, 2);
	} else {
		if (opts.no_stdin) {
			// Not closed on exec: the child has always found it
			// open beside its standard input.
			int fd = open("/dev/null", O_RDONLY);
			dup2(fd, 0);
		} else {
			dup2(fds.in[0].get(), 0);
		}
		dup2(fds.out[1].get(), 1);
		dup2(fds.err[1].get(), 2);
	}
	if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
		child_fail("chdir");
	if (opts.uid != 0) {
		if (setgroups(0, nullptr) || setgid(opts.gid) ||
		    setuid(opts.uid))
			child_fail("drop privileges");
	}
	signal(SIGPIPE, SIG_DFL);
	execve(path.c_str(), args, envp);
	child_fail(path.c_str());
}

// Closes fd now rather than at the end of its scope.
void
close_now(unique_fd &fd)
{
	fd = unique_fd();
}

// Writes what the child has not read yet, closing its input once all is
// out or the child takes no more.
void
feed(unique_fd &in, const std::string &input, size_t &sent)
{
	ssize_t put = write(in.get(), input.data() + sent, input.size() - sent);
	if (put > 0)
		sent += put;
	if (put < 0 && errno != EAGAIN)
		sent = input.size();
	if (sent == input.size())
		close_now(in);
}

// Appends what fd holds to buf, closing fd at its end.
void
drain(unique_fd &fd, std::string &buf)
{
	char chunk[65536];
	ssize_t got = read(fd.get(), chunk, sizeof chunk);
	if (got > 0)
		buf.append(chunk, got);
	else if (got == 0 || errno != EAGAIN)
		close_now(fd);
}

// Feeds the child's input and takes its output until both output and
// error (or the terminal) are at their end, killing the child at the
// deadline.
void
exchange(pid_t pid, const run_opts &opts, unique_fd &in, unique_fd (&from)[2],
    run_result &r, double deadline, bool &killed)
{
	std::string *bufs[2] = {&r.out, &r.err};
	size_t sent = 0;
	bool typed = !opts.pty || opts.input.empty();
	while (from[0] || from[1]) {
		if (!typed && from[0] &&
		    r.out.find(opts.pty_ready) != std::string::npos) {
			typed = true;
			type_input(from[0].get(), opts.input, deadline);
		}
		struct pollfd p[3];
		int np = 0;
		for (int i = 0; i < 2; i++)
			p[np++] = {from[i].get(), POLLIN, 0};
		if (in)
			p[np++] = {in.get(), POLLOUT, 0};
		double left = deadline - now();
		if (left <= 0 && !killed) {
			kill(pid, SIGKILL);
			killed = true;
		}
		int n = poll(p, np, left > 0 ? (int)(left * 1000) + 1 : 1000);
		if (n < 0 && errno != EINTR)
			break;
		for (int i = 0; i < 2; i++) {
			if (from[i] &&
			    (p[i].revents & (POLLIN | POLLHUP | POLLERR)))
				drain(from[i], *bufs[i]);
		}
		if (in && (p[np - 1].revents & (POLLOUT | POLLERR | POLLHUP)))
			feed(in, opts.input, sent);
	}
}

// The child's wait status, once it has ended.
int
reap(pid_t pid, double deadline, bool &killed)
{
	int ws = 0;
	for (;;) {
		pid_t w = waitpid(pid, &ws, WNOHANG);
		if (w == pid || (w < 0 && errno != EINTR))
			break;
		if (now() > deadline && !killed) {
			kill(pid, SIGKILL);
			killed = true;
		}
		usleep(1000);
	}
	return ws;
}

} // namespace

run_result
run_tool(const std::string &path, const std::vector<std::string> &argv,
    const run_opts &opts)
{
	child_fds fds;
	signal(SIGPIPE, SIG_IGN); // a child may exit before reading its input
	open_pipe(fds.in);
	open_pipe(fds.out);
	open_pipe(fds.err);

	// Everything the child needs is built before fork: no allocation after.
	std::vector<std::string> envs = child_env(opts);
	std::vector<std::string> argv_copy = argv;
	if (argv_copy.empty())
		argv_copy.push_back(path);
	std::vector<char *> envp = pointers(envs), args = pointers(argv_copy);
	if (opts.pty)
		open_pty(fds);

	pid_t pid = fork();
	if (pid < 0) {
		perror("fork");
		abort();
	}
	if (pid == 0)
		exec_child(path, args.data(), envp.data(), opts, fds);

	// The child's ends go, so that its exit is the end of its output.
	close_now(fds.in[0]);
	close_now(fds.out[1]);
	close_now(fds.err[1]);
	set_nonblock(fds.in[1].get());
	set_nonblock(fds.out[0].get());
	set_nonblock(fds.err[0].get());
	// Nothing to send: the child sees the end of its input at once.
	unique_fd in = std::move(fds.in[1]);
	if (opts.no_stdin || opts.input.empty() || opts.pty)
		close_now(in);
	unique_fd from[2] = {std::move(fds.out[0]), std::move(fds.err[0])};
	if (opts.pty) {
		close_now(fds.slave);
		close_now(from[0]);
		close_now(from[1]);
		set_nonblock(fds.master.get());
		from[0] = std::move(fds.master);
	}

	run_result r;
	double deadline = now() + opts.timeout;
	bool killed = false;
	exchange(pid, opts, in, from, r, deadline, killed);
	close_now(in);
	int ws = reap(pid, deadline, killed);
	r.timed_out = killed;
	if (WIFEXITED(ws))
		r.status = WEXITSTATUS(ws);
	else if (WIFSIGNALED(ws))
		r.signal = WTERMSIG(ws);
	return r;
}

run_result
run_redirected(const std::string &path, const std::vector<std::string> &args,
    const std::string &redirect, run_opts opts)
{
	std::vector<std::string> sh = {"sh", "-c",
	    "exec \"$0\" \"$@\" " + redirect, path};
	if (!opts.preload.empty()) {
		sh[2] = "LD_PRELOAD=$1; export LD_PRELOAD; shift; " + sh[2];
		sh.push_back(opts.preload);
		opts.preload = "";
		opts.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
	}
	sh.insert(sh.end(), args.begin(), args.end());
	return run_tool("/bin/sh", sh, opts);
}
