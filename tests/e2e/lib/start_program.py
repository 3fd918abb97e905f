#!/usr/bin/env python3
"""Starts a program the ways that leave it no usable path to itself.

  start_program.py by-descriptor PROGRAM [ARG...]
      Becomes PROGRAM, run through a close-on-exec descriptor (fexecve): the kernel tells it it
      was started as /dev/fd/N, a descriptor that is closed by then. argv[0] is the bare name.

  start_program.py from-removed-cwd DIR RELATIVE [ARG...]
      Runs RELATIVE (a path relative to DIR) from DIR and removes DIR after the exec, before the
      program's first instruction (it is held by ptrace until then): the path it was started by
      leads nowhere. Stays as its parent: passes SIGINT and SIGTERM on to it and ends with its
      exit status; if this one is killed, the program is too.

Exit status 125: the program could not be started this way (the reason on stderr).
"""
import ctypes
import os
import signal
import sys

PTRACE_TRACEME = 0
PTRACE_DETACH = 17
PR_SET_PDEATHSIG = 1


def by_descriptor(program, args):
    fd = os.open(program, os.O_RDONLY | os.O_CLOEXEC)
    os.execve(fd, [os.path.basename(program), *args], os.environ)


def from_removed_cwd(directory, relative, args):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    pid = os.fork()
    if pid == 0:
        try:
            os.chdir(directory)
            libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
            if libc.ptrace(PTRACE_TRACEME, 0, None, None) != 0:
                raise OSError(ctypes.get_errno(), "ptrace(PTRACE_TRACEME)")
            os.execv(relative, [os.path.basename(relative), *args])
        except OSError as e:
            print(f"start_program.py: {e}", file=sys.stderr)
        os._exit(125)
    # A traced child stops at its exec, before it runs anything.
    _, status = os.waitpid(pid, 0)
    if not os.WIFSTOPPED(status):
        sys.exit(os.waitstatus_to_exitcode(status))
    os.rmdir(directory)
    if libc.ptrace(PTRACE_DETACH, pid, None, None) != 0:
        os.kill(pid, signal.SIGKILL)
        print(f"start_program.py: ptrace(PTRACE_DETACH): {os.strerror(ctypes.get_errno())}", file=sys.stderr)
        sys.exit(125)
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda number, _frame: os.kill(pid, number))
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    sys.exit(code if code >= 0 else 128 - code)


def main(argv):
    try:
        if len(argv) >= 3 and argv[1] == "by-descriptor":
            by_descriptor(argv[2], argv[3:])
        elif len(argv) >= 4 and argv[1] == "from-removed-cwd":
            from_removed_cwd(argv[2], argv[3], argv[4:])
        print(__doc__, file=sys.stderr)
    except OSError as e:
        print(f"start_program.py: {e}", file=sys.stderr)
    sys.exit(125)


if __name__ == "__main__":
    main(sys.argv)
