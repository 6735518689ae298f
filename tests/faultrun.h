/* SPDX-License-Identifier: GPL-2.0-or-later */
// Runs a tool under the fault injector, for the tests built with its path
// as STANDIN_FAULTINJECT.
#ifndef FAULTRUN_H
#define FAULTRUN_H

#include <string>
#include <vector>

#include "run_tool.h"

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
