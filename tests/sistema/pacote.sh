#!/usr/bin/env bash
# The Debian package in a booted Debian 12: build it, boot a minimal root
# with systemd as PID 1 under systemd-nspawn, install the package with apt,
# point it at a devdb, and check the service's whole life through systemctl.
#
#   pacote.sh DEVDB SIM
#
# DEVDB and SIM are the devdb and telvora-sim executables of the build;
# TELVORA_PACOTE may name a package built already (else scripts/package runs).
#
# The root (debootstrap --variant=minbase bookworm, with the package's
# dependencies) is kept in $TELVORA_CACHE_SISTEMA (/var/cache/telvora-teste)
# and made when absent; each run boots a copy of it, so the cached root stays
# clean. The container shares a network namespace of the test's own with
# devdb (on its loopback, over TLS); the units' datagrams come from a second
# namespace across a veth pair, since acknowledgements go to port 10024 of
# the sender. Exit status 77 (skipped) without root or without a root to
# boot.
set -euo pipefail

devdb=$1
sim=$2
raiz=$(cd "$(dirname "$0")/../.." && pwd)
cache=${TELVORA_CACHE_SISTEMA:-/var/cache/telvora-teste}
sistema=$cache/bookworm

pular() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || pular "needs root (debootstrap, systemd-nspawn, network namespaces)"
for c in debootstrap systemd-nspawn nsenter ip openssl tsql dpkg-deb; do
  command -v "$c" >/dev/null || pular "$c is not installed (scripts/setup installs it)"
done

inicio_total=$(date +%s.%N)
passo_inicio=
passo() {
  passo_inicio=$(date +%s.%N)
  printf '%-66s' "$1"
}
feito() { awk -v a="$passo_inicio" -v b="$(date +%s.%N)" 'BEGIN { printf "ok  %5.1f s\n", b - a }'; }
falha() {
  echo "FALHOU"
  echo "pacote.sh: $*" >&2
  exit 1
}

# --- the package ---------------------------------------------------------
# TELVORA_PACOTE names a package built already (while working on this test).
if [ -n "${TELVORA_PACOTE:-}" ]; then
  deb=$TELVORA_PACOTE
else
  passo "pacote: scripts/package (lintian sem erros nem avisos)"
  deb=$("$raiz/scripts/package" | tail -n 1)
  [ -f "$deb" ] || falha "scripts/package gave no package"
  feito
fi

# --- the cached root, with what the package depends on --------------------
# The machine's own Debian mirror (the one its apt uses).
espelho=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
  awk '/^URIs:/ { print $2 } /^deb / { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) { print $i; break } }' |
  grep -v security | grep -m 1 '/debian/\?$' || true)
espelho=${espelho:-http://deb.debian.org/debian}

mkdir -p "$cache"
exec 9>"$cache/.trava"
flock 9
if [ ! -x "$sistema/lib/systemd/systemd" ]; then
  passo "raiz: debootstrap bookworm de $espelho"
  rm -rf "$sistema.novo"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,adduser,ca-certificates \
    bookworm "$sistema.novo" "$espelho" >"$cache/debootstrap.log" 2>&1 ||
    pular "no Debian 12 root could be made (see $cache/debootstrap.log)"
  mv "$sistema.novo" "$sistema"
  feito
fi
# apt-get satisfy installs into the cached root only what it still lacks, so
# the booted copy needs no network to install the package.
nspawn_cmd=(systemd-nspawn -q -D "$sistema" --register=no --keep-unit)
dependencias=$(dpkg-deb -f "$deb" Depends)
if ! "${nspawn_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get satisfy -y -qq "$dependencias" >/dev/null 2>&1; then
  passo "raiz: dependências do pacote"
  cp /etc/resolv.conf "$sistema/etc/resolv.conf" 2>/dev/null || true
  "${nspawn_cmd[@]}" env DEBIAN_FRONTEND=noninteractive sh -c \
    "apt-get update -qq && apt-get satisfy -y -qq --no-install-recommends '$dependencias'" >"$cache/satisfy.log" 2>&1 ||
    pular "the package's dependencies could not be installed in the root (see $cache/satisfy.log)"
  "${nspawn_cmd[@]}" apt-get clean
  feito
fi
flock -u 9

# --- this run's copy, namespaces, database ----------------------------------
trabalho=$(mktemp -d /var/tmp/telvora-sistema.XXXXXX)
ns=tvsis$$
nsu=tvsiu$$
nspawn_pid=
devdb_pid=
pid1=
limpar() {
  set +e
  # Killing the container's PID 1 ends its whole PID namespace at once.
  if [ -n "$nspawn_pid" ]; then
    [ -n "$pid1" ] || pid1=$(ps -o pid= --ppid "$nspawn_pid" | tr -d ' ' | head -n 1)
    [ -n "$pid1" ] && kill -KILL "$pid1" 2>/dev/null
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  [ -n "$devdb_pid" ] && kill "$devdb_pid" 2>/dev/null && wait "$devdb_pid" 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  ip netns del "$nsu" 2>/dev/null
  rm -rf "$trabalho"
}
trap limpar EXIT

passo "sistema: cópia da raiz, redes, devdb com TLS"
cp -a --reflink=auto "$sistema" "$trabalho/raiz"
cp "$deb" "$trabalho/"
# debootstrap writes no /etc/hosts; a real machine has one, and the server
# names its database "localhost" to resolve a name under its hardening.
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$trabalho/raiz/etc/hosts"
ip netns add "$ns"
ip netns add "$nsu"
ip -n "$ns" link set lo up
ip -n "$nsu" link set lo up
ip link add "v$ns" netns "$ns" type veth peer name "v$nsu" netns "$nsu"
ip -n "$ns" addr add 10.215.0.1/24 dev "v$ns"
ip -n "$nsu" addr add 10.215.0.2/24 dev "v$nsu"
ip -n "$ns" link set "v$ns" up
ip -n "$nsu" link set "v$nsu" up

openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 \
  -keyout "$trabalho/devdb.key" -out "$trabalho/devdb.pem" >/dev/null 2>&1
senha=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
DEVDB_PASSWORD=$senha ip netns exec "$ns" "$devdb" --address 127.0.0.1 --port 0 --user telvora \
  --database telvora --encryption required --cert "$trabalho/devdb.pem" --key "$trabalho/devdb.key" \
  >"$trabalho/devdb.out" 2>&1 &
devdb_pid=$!
porta=
for _ in $(seq 100); do
  porta=$(sed -n 's/^devdb: listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$trabalho/devdb.out")
  [ -n "$porta" ] && break
  sleep 0.1
done
[ -n "$porta" ] || falha "devdb did not start: $(cat "$trabalho/devdb.out")"
sql() {
  printf '%s\ngo\n' "$1" | ip netns exec "$ns" env TDSVER=7.4 tsql -o q -H 127.0.0.1 -p "$porta" \
    -U telvora -P "$senha" -D telvora 2>&1
}
# Lines of a result without its header line.
linhas() { sql "$1" | tail -n +2 | grep -c . || true; }
sql "INSERT INTO RK3_DescrOcorr (Codigo, Descricao, Observacao) VALUES (1, 'Teste de sistema', 'x')" >/dev/null
feito

passo "sistema: boot com systemd como PID 1"
systemd-nspawn -q -D "$trabalho/raiz" -b --register=no --keep-unit \
  --network-namespace-path="/run/netns/$ns" --bind-ro="$trabalho:/teste" >"$trabalho/boot.log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 100); do
  pid1=$(ps -o pid= --ppid "$nspawn_pid" | tr -d ' ' | head -n 1 || true)
  [ -n "$pid1" ] && [ "$(cat /proc/"$pid1"/comm 2>/dev/null)" = systemd ] && break
  pid1=
  sleep 0.1
done
[ -n "$pid1" ] || falha "the container did not boot: $(tail -n 20 "$trabalho/boot.log")"
dentro() {
  nsenter -t "$pid1" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}
# Until its manager answers, systemctl finds no bus to talk to.
estado=
for _ in $(seq 300); do
  estado=$(dentro systemctl is-system-running 2>/dev/null || true)
  case "$estado" in running | degraded) break ;; esac
  sleep 0.2
done
case "$estado" in running | degraded) ;; *) falha "the booted system is '$estado'" ;; esac
feito

propriedade() { dentro systemctl show -P "$1" telvora; }
esperar() {  # esperar SEGUNDOS COMANDO...: until the command succeeds
  local limite=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$limite" ] || return 1
    sleep 0.2
  done
}
log() { dentro cat /var/lib/telvora/vorn-telvora.log; }
ativo() { [ "$(propriedade ActiveState)" = active ]; }
reiniciou_alem_de() { [ "$(propriedade NRestarts)" -gt "$1" ]; }
status_mostra() { dentro systemctl status telvora 2>&1 | grep -F "$1" >/dev/null; }

# --- install: enabled, but skipped while not configured ---------------------
passo "apt install: usuário, conffile 0640, sem laço de reinício"
dentro apt-get install -y -qq "/teste/$(basename "$deb")" >"$trabalho/apt.log" 2>&1 ||
  falha "apt-get install failed: $(tail -n 20 "$trabalho/apt.log")"
dentro getent passwd telvora >/dev/null || falha "no user telvora"
[ "$(dentro stat -c '%a %U:%G' /etc/telvora/telvora.env)" = "640 root:telvora" ] ||
  falha "conffile is $(dentro stat -c '%a %U:%G' /etc/telvora/telvora.env)"
[ "$(dentro stat -c '%a %U:%G' /var/lib/telvora)" = "750 telvora:telvora" ] || falha "working directory"
[ "$(dentro systemctl is-enabled telvora)" = enabled ] || falha "not enabled"
dentro systemctl start telvora || falha "start of an unconfigured service failed"
sleep 6  # longer than RestartSec
[ "$(propriedade ActiveState)" = inactive ] || falha "unconfigured service is $(propriedade ActiveState)"
[ "$(propriedade NRestarts)" = 0 ] || falha "unconfigured service restarted"
dentro systemctl status telvora >"$trabalho/status.txt" 2>&1 || true
grep -q "ExecCondition=.*status=1" "$trabalho/status.txt" || falha "no condition in status: $(cat "$trabalho/status.txt")"
feito

passo "systemd-analyze security: exposição ≤ 2.0"
exposicao=$(dentro systemd-analyze security telvora.service 2>&1 | sed -n 's/.*Overall exposure level for telvora.service: \([0-9.]*\).*/\1/p')
[ -n "$exposicao" ] || falha "no exposure figure"
awk -v e="$exposicao" 'BEGIN { exit !(e <= 2.0) }' || falha "exposure $exposicao"
printf '(%s) ' "$exposicao"
feito

# --- configured: start returns after the ready line ---------------------------
passo "systemctl start: volta só depois da linha de pronto"
dentro sed -i -e "s/^DB_SERVER=.*/DB_SERVER=localhost,$porta/" -e 's/^DB_DATABASE=.*/DB_DATABASE=telvora/' \
  -e 's/^DB_USERNAME=.*/DB_USERNAME=telvora/' -e "s/^DB_PASSWORD=.*/DB_PASSWORD='$senha'/" \
  -e 's/^DB_TRUST_SERVER_CERTIFICATE=.*/DB_TRUST_SERVER_CERTIFICATE=true/' /etc/telvora/telvora.env
dentro systemctl start telvora || falha "start failed: $(dentro journalctl -u telvora --no-pager | tail -n 20)"
# Read at once: systemctl start has returned only on READY=1.
log >"$trabalho/log.txt"
grep -q "Pool de Conexões estabelecido com o SQL Server." "$trabalho/log.txt" || falha "start returned before the ready line"
[ "$(grep -c 'Monitorando' "$trabalho/log.txt")" = 3 ] || falha "start returned before the services listened"
[ "$(dentro stat -c '%a %U' /var/lib/telvora/vorn-telvora.log)" = "640 telvora" ] || falha "log mode"
pid_servico=$(propriedade MainPID)
feito

# --- datagrams from a unit: stored and acknowledged -------------------------
passo "datagramas: keep-alive, evento, amostra gravados e confirmados"
ip netns exec "$nsu" "$sim" --host 10.215.0.1 --units 3 --first-unit 40 --rate 60 --count 60 --codes 1 \
  --quiet --record "$trabalho/sim.tsv" >"$trabalho/sim.txt" 2>&1 || falha "simulator: $(cat "$trabalho/sim.txt")"
for u in 40 41 42; do
  [ "$(linhas "SELECT id FROM RK3_Status WHERE id = $u")" = 1 ] || falha "no status row of unit $u"
  eventos=$(awk -F'\t' -v u="$u" '$1 == "acked" && $2 == "event" && $3 == u' "$trabalho/sim.tsv" | wc -l)
  faixas=$(awk -F'\t' -v u="$u" '$1 == "acked" && $2 ~ /sample/ && $3 == u { n += $5 } END { print n + 0 }' "$trabalho/sim.tsv")
  [ "$(linhas "SELECT id FROM RK3_${u}_Ocorrencia")" = "$eventos" ] || falha "unit $u: events stored != $eventos acknowledged"
  [ "$(linhas "SELECT id FROM RK3_${u}_Amostra")" = "$faixas" ] || falha "unit $u: lanes stored != $faixas acknowledged"
  [ "$faixas" -gt 0 ] && [ "$eventos" -gt 0 ] || falha "unit $u sent nothing acknowledged"
done
feito

passo "systemctl status: a linha de STATUS"
esperar 10 status_mostra 'Status: "Escutando: KeepAlive 10024, Ocorrencia 10025, Amostra 10026 | 3 unidades reportaram | ultimo erro do banco: nenhum"' ||
  falha "status: $(dentro systemctl status telvora 2>&1)"
feito

# --- upgrade: the settings stay, the service comes back -----------------------
passo "atualização: conffile mantido, serviço reiniciado"
mkdir "$trabalho/novo"
dpkg-deb -R "$deb" "$trabalho/novo/pkg"
sed -i 's/^Version: .*/&+teste1/' "$trabalho/novo/pkg/DEBIAN/control"
dpkg-deb -b "$trabalho/novo/pkg" "$trabalho/telvora-novo.deb" >/dev/null
dentro apt-get install -y -qq /teste/telvora-novo.deb >"$trabalho/apt.log" 2>&1 || falha "upgrade: $(tail "$trabalho/apt.log")"
dentro grep -q "^DB_SERVER=localhost,$porta" /etc/telvora/telvora.env || falha "upgrade overwrote the settings"
esperar 20 ativo || falha "not active after the upgrade"
[ "$(propriedade MainPID)" != "$pid_servico" ] || falha "not restarted by the upgrade"
feito

# --- kill -9: restarted -------------------------------------------------------
passo "kill -9: systemd reinicia"
pid_servico=$(propriedade MainPID)
reinicios=$(propriedade NRestarts)
dentro systemctl kill --kill-whom=main -s SIGKILL telvora
esperar 30 reiniciou_alem_de "$reinicios" || falha "no restart after kill -9: $(dentro journalctl -u telvora --no-pager | tail -n 15)"
esperar 30 ativo || falha "not active after kill -9"
feito

# --- the watchdog: an idle server keeps pinging, a stopped one is restarted ----
passo "watchdog: ocioso segue vivo; SIGSTOP reiniciado"
dentro mkdir -p /etc/systemd/system/telvora.service.d
printf '[Service]\nWatchdogSec=4\n' | dentro tee /etc/systemd/system/telvora.service.d/teste.conf >/dev/null
dentro systemctl daemon-reload
dentro systemctl restart telvora
pid_servico=$(propriedade MainPID)
reinicios=$(propriedade NRestarts)
sleep 10  # more than twice WatchdogSec without traffic
[ "$(propriedade MainPID)" = "$pid_servico" ] || falha "the idle server was restarted by the watchdog"
dentro systemctl kill --kill-whom=main -s SIGSTOP telvora
esperar 30 reiniciou_alem_de "$reinicios" || falha "no watchdog restart"
dentro journalctl -u telvora --no-pager | grep -q "Watchdog timeout" || falha "no watchdog timeout in the journal"
esperar 30 ativo || falha "not active after the watchdog"
dentro rm -r /etc/systemd/system/telvora.service.d
dentro systemctl daemon-reload
feito

# --- stop: the shutdown line and a clean end ----------------------------------
passo "systemctl stop: linha de encerramento, status 0"
dentro systemctl stop telvora
log | tail -n 5 | grep -q "Sistema encerrado manualmente pelo usuario. Finalizando tarefas..." || falha "no shutdown line"
[ "$(propriedade Result)" = success ] || falha "stop result $(propriedade Result)"
[ "$(propriedade ExecMainStatus)" = 0 ] || falha "exit status $(propriedade ExecMainStatus)"
feito

# --- purge: user, unit and state gone ---------------------------------------
passo "apt purge: usuário, unidade e estado removidos"
dentro apt-get purge -y -qq telvora >"$trabalho/apt.log" 2>&1 || falha "purge: $(tail "$trabalho/apt.log")"
! dentro getent passwd telvora >/dev/null || falha "user telvora left"
! dentro getent group telvora >/dev/null || falha "group telvora left"
! dentro test -e /lib/systemd/system/telvora.service || falha "unit left"
! dentro test -e /var/lib/telvora || falha "/var/lib/telvora left"
! dentro test -e /etc/telvora || falha "/etc/telvora left"
[ "$(dentro systemctl show -P LoadState telvora)" = not-found ] || falha "systemd still knows the unit"
feito

awk -v a="$inicio_total" -v b="$(date +%s.%N)" 'BEGIN { printf "total %.1f s\n", b - a }'
