# The step lines of the booted and root-built tests, sourced by each:
#   pular MSG        skip (exit 77) with the reason
#   passo TITLE      start a step: its title padded to a column
#   feito            end it: "ok" and its seconds
#   falha MSG        end it failed: "FALHOU", MSG on stderr, exit 1
#   segundos START   seconds since START (a `date +%s.%N`), one decimal
#   porta_devdb OUT PID  the port a devdb (PID) says in OUT it listens on, once
#                    it says so; empty when it ends first
# `nome_teste` names the script in falha's message.
nome_teste=$(basename "$0")
inicio_total=$(date +%s.%N)
passo_inicio=
pular() {
  echo "SKIP: $*"
  exit 77
}
passo() {
  passo_inicio=$(date +%s.%N)
  printf '%-72s' "$1"
}
segundos() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
feito() { echo "ok  $(segundos "$passo_inicio") s"; }
falha() {
  echo "FALHOU"
  echo "$nome_teste: $*" >&2
  exit 1
}
# Until it says where it listens or ends; on a busy machine a start may
# take seconds, so the bound is only there for a devdb that hangs.
porta_devdb() {
  local p=
  for _ in $(seq 600); do
    p=$(sed -n 's/^devdb: listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$1" 2>/dev/null)
    [ -n "$p" ] || ! kill -0 "$2" 2>/dev/null && break
    sleep 0.1
  done
  echo "$p"
}
