#!/usr/bin/env bash
# The bash completions of the three programs, sourced into bash and asked for their candidates in
# a folder of sample files: tests/completion_test.sh COMPLETIONS-FOLDER. Exit 77: skipped.
set -uo pipefail
completions=$1

bash_completion=/usr/share/bash-completion/bash_completion
if [ ! -r "$bash_completion" ]; then
  echo "skipped: bash-completion is not installed"
  exit 77
fi
# shellcheck source=/dev/null
source "$bash_completion"
for program in draviklog zb2pack dravik; do
  # shellcheck source=/dev/null
  source "$completions/$program"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir sub
touch DISC.DR2 old.Zb2 notes.txt run.log RUN.LOG disc.iso DISC.IMG sums.md5

failures=0
# Completes the command line (the cursor at its end) and compares the sorted candidates.
check() {
  local line=$1 expected=$2
  local -a COMP_WORDS COMPREPLY=()
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  local COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
  local cmd=${COMP_WORDS[0]}
  "_$cmd" "$cmd" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | xargs)
  if [[ $got != "$expected" ]]; then
    echo "FAIL: '$line': expected [$expected], got [$got]"
    failures=$((failures + 1))
  fi
}

# draviklog: the keys and the result files first; after a key the result file; then the log.
check 'draviklog ' '--compare --help --json --map --sha256sum --version /& /? /@ /B /C /b /c DISC.DR2 old.Zb2 sub'
check 'draviklog /C' '/C'
check 'draviklog /@' '/@'
check 'draviklog --' '--compare --help --json --map --sha256sum --version'
check 'draviklog o' 'old.Zb2'
check 'draviklog /B ' 'DISC.DR2 old.Zb2 sub'
check 'draviklog /@ ' 'DISC.DR2 old.Zb2 sub'
check 'draviklog DISC.DR2 ' 'RUN.LOG run.log sub'
check 'draviklog /c DISC.DR2 ' 'RUN.LOG run.log sub'
check 'draviklog DISC.DR2 run.log ' ''
check 'draviklog /& ' ''
check 'draviklog --help ' ''
check 'draviklog --map ' 'DISC.DR2 old.Zb2 sub'
touch map.svg
check 'draviklog --map DISC.DR2 ' 'map.svg sub'
rm map.svg
check 'draviklog --compare ' 'DISC.DR2 old.Zb2 sub'
check 'draviklog --compare DISC.DR2 ' 'DISC.DR2 old.Zb2 sub'
check 'draviklog --compare DISC.DR2 old.Zb2 ' '--json'
check 'draviklog --compare DISC.DR2 old.Zb2 --json ' ''
check 'draviklog --json ' 'DISC.DR2 old.Zb2 sub'
check 'draviklog --sha256sum ' 'DISC.DR2 old.Zb2 sub'
check 'draviklog --sha256sum DISC.DR2 ' ''

# zb2pack: its options, then a result file and a compressed one.
check 'zb2pack -' '--help --version'
check 'zb2pack ' 'DISC.DR2 sub'
check 'zb2pack DISC.DR2 ' 'old.Zb2 sub'
check 'zb2pack --version ' ''

# dravik: the options; SOURCE (folders, images; devices when the machine has them), then RESULT.
check 'dravik --c' '--checksums'
check 'dravik -' '--against --checksums --files-only --force --help --iso9660 --map --no-digest --no-verify --quiet --scan-only --version --wait -f -h -n -q -w'
check 'dravik --against ' 'DISC.IMG disc.iso sub'
check 'dravik --against disc.iso /dev/null ' 'DISC.DR2 old.Zb2 sub'
check 'dravik --checksums ' 'DISC.DR2 DISC.IMG RUN.LOG disc.iso notes.txt old.Zb2 run.log sub sums.md5'
check 'dravik -w ' ''
check 'dravik d' 'disc.iso'
check 'dravik -q -w 5 --checksums sums.md5 disc.iso ' 'DISC.DR2 old.Zb2 sub'
check 'dravik disc.iso DISC.DR2 ' ''
check 'dravik --map m.svg disc.iso ' 'DISC.DR2 old.Zb2 sub'
check 'dravik -- -n ' 'DISC.DR2 old.Zb2 sub'
check 'dravik /dev/nonexistent' ''

if ((failures)); then
  echo "$failures completion cases failed"
  exit 1
fi
echo "all completion cases passed"
