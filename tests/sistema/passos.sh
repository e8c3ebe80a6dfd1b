# The step lines of the booted and root-built tests, sourced by each:
#   pular MSG        skip (exit 77) with the reason
#   passo TITLE      start a step: its title padded to a column
#   feito            end it: "ok" and its seconds
#   falha MSG        end it failed: "FALHOU", MSG on stderr, exit 1
#   segundos START   seconds since START (a `date +%s.%N`), one decimal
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
