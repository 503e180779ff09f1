// The cancel keys of a run: the interrupt (Ctrl-C) and SIGTERM only set a flag; the run looks at
// it between records. A closed pipe on standard output must not end a run half way, so SIGPIPE
// is ignored.
#pragma once

void interrupt_install();
// A line that the first cancel writes to standard error at once when it is a terminal, so that
// a run waiting on a slow read says it heard; `text` must live as long as the run.
void interrupt_notice(const char* text);
// The signal that asked to cancel (SIGINT or SIGTERM), or 0.
int interrupt_signal();
