// The cancel keys of a run: the interrupt (Ctrl-C) and SIGTERM only set a flag; the run looks at
// it between records. A closed pipe on standard output must not end a run half way, so SIGPIPE
// is ignored.
#pragma once

void interrupt_install();
// The signal that asked to cancel (SIGINT or SIGTERM), or 0.
int interrupt_signal();
