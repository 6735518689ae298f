/* SPDX-License-Identifier: GPL-2.0-or-later */
// Runs a tool under a chosen fault: with standard descriptors redirected
// by a shell, or with the fault injector for the tests built with its path
// as STANDIN_FAULTINJECT.
#ifndef FAULTRUN_H
#define FAULTRUN_H

#include <string>
#include <vector>

#include "run_tool.h"

// As run_tool, with redirect (">/dev/full", "2>&-", ...) applied to the
// tool by sh.  A preload is the tool's, not the shell's: on the 32-bit
// target the two differ.
inline run_result
run_redirected(const std::string &tool, const std::vector<std::string> &args,
    const std::string &redirect, run_opts o = {})
{
	std::string script = "exec \"$0\" \"$@\" " + redirect;
	if (!o.preload.empty()) {
		o.env.push_back("TOOL_PRELOAD=" + o.preload);
		o.preload.clear();
		script = "LD_PRELOAD=$TOOL_PRELOAD "
			 "ASAN_OPTIONS=verify_asan_link_order=0 " +
			 script;
	}
	std::vector<std::string> argv{"sh", "-c", script, tool};
	argv.insert(argv.end(), args.begin(), args.end());
	return run_tool("/bin/sh", argv, o);
}

#ifdef STANDIN_FAULTINJECT
// As run_tool, with the calls that the rules of fault pick failing (empty:
// none fails) and, unless log is empty, every call logged to that file.
inline run_result
run_faulty(const std::string &tool, const std::vector<std::string> &argv,
    const std::string &fault, run_opts o = {}, const std::string &log = "")
{
	o.preload = STANDIN_FAULTINJECT;
	o.env.push_back("FAULTINJECT=" + fault);
	if (!log.empty())
		o.env.push_back("FAULTINJECT_LOG=" + log);
	return run_tool(tool, argv, o);
}

// The assignments that put the command after them in a shell line under
// the same faults.
inline std::string
faulty_env(const std::string &fault)
{
	return "LD_PRELOAD=" STANDIN_FAULTINJECT
	       " ASAN_OPTIONS=verify_asan_link_order=0 FAULTINJECT=" +
	       fault;
}
#endif

#endif
