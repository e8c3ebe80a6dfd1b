#!/usr/bin/env bash
# The Debian package in a booted Debian: build it for the release, boot a
# minimal root of that release with systemd as PID 1 under systemd-nspawn,
# install the package with apt, point it at a devdb, and check the service's
# whole life through systemctl: skipped while unconfigured however .env says
# so, every metric true under the unit's sandbox, upgrades that never ask
# (also from the version whose settings were a conffile), two instances for
# two networks of units on one host, kill -9, the watchdog, the password
# as an encrypted credential and the status page over TLS with a password,
# the purge.
#
#   pacote.sh RELEASE DEVDB SIM
#
# RELEASE is the Debian codename (bookworm, trixie); DEVDB and SIM are the
# devdb and telvora-sim executables of the build; TELVORA_PACOTE may name a
# package built already for that release (else scripts/package RELEASE
# runs).
#
# The root (raiz.sh: debootstrap --variant=minbase of the release, with the
# package's dependencies) is kept in $TELVORA_CACHE_SISTEMA
# (/var/cache/telvora-teste) and made when absent; each run boots a copy of
# it, so the cached root stays clean. The container shares a network
# namespace of the test's own with devdb (on its loopback, over TLS); the
# units' datagrams come from a second namespace across a veth pair, since
# acknowledgements go to port 10024 of the sender. Exit status 77 (skipped)
# without root, without a root to boot, inside a chroot (the container's
# commands would reach the wrong root) and where user namespaces are
# refused (the unit's PrivateUsers= needs them).
set -euo pipefail

versao=$1
devdb=$2
sim=$3
raiz=$(cd "$(dirname "$0")/../.." && pwd)

# shellcheck source=passos.sh
. "$(dirname "$0")/passos.sh"
[ "$(id -u)" -eq 0 ] || pular "needs root (debootstrap, systemd-nspawn, network namespaces)"
# A chroot has another root than PID 1: nspawn and nsenter would not see
# the same files this script does. Where PID 1's root cannot be looked at
# (a container manager's PID 1), the mount table tells: from inside a
# chroot, no mount is seen at "/".
if raiz_pid1=$(stat -c %d:%i /proc/1/root/. 2>/dev/null); then
  [ "$raiz_pid1" = "$(stat -c %d:%i /)" ] || pular "runs inside a chroot: a booted container needs the machine's own root"
elif [ -r /proc/self/mountinfo ] && ! awk '$5 == "/" { achou = 1 } END { exit !achou }' /proc/self/mountinfo; then
  pular "runs inside a chroot: a booted container needs the machine's own root"
fi
for c in debootstrap systemd-nspawn nsenter ip openssl tsql dpkg-deb curl perl; do
  command -v "$c" >/dev/null || pular "$c is not installed (scripts/setup testes installs it)"
done
unshare --user --map-root-user true 2>/dev/null ||
  pular "user namespaces are refused here: the unit's PrivateUsers= cannot run"


# --- this run's files, namespaces, databases --------------------------------
trabalho=$(mktemp -d /var/tmp/telvora-sistema.XXXXXX)
ns=tvsis$$
nsu=tvsiu$$
nspawn_pid=
cgrupos=()
devdb_pids=()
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
  # The container's processes end a moment after its PID 1: its cgroups
  # go once they hold none.
  for c in "${cgrupos[@]}"; do
    for _ in $(seq 50); do
      [ -n "$(find "$c" -name cgroup.procs -exec cat {} + 2>/dev/null)" ] || break
      sleep 0.1
    done
    find "$c" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  for p in "${devdb_pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  ip netns del "$nsu" 2>/dev/null
  rm -rf "$trabalho"
}
trap limpar EXIT

# --- the package ---------------------------------------------------------
# TELVORA_PACOTE names a package built already (while working on this test).
if [ -n "${TELVORA_PACOTE:-}" ]; then
  deb=$TELVORA_PACOTE
else
  passo "pacote: scripts/package $versao (lintian sem erros nem avisos)"
  "$raiz/scripts/package" "$versao" >"$trabalho/pacote.txt" 2>&1 ||
    falha "scripts/package: $(tail -n 40 "$trabalho/pacote.txt")"
  deb=$(tail -n 1 "$trabalho/pacote.txt")
  [ -f "$deb" ] || falha "scripts/package gave no package: $(tail -n 40 "$trabalho/pacote.txt")"
  feito
fi

# --- the cached root, with what the package depends on --------------------
# Each dependency by name (the first of alternatives): the booted copy then
# installs the package with no network.
passo "raiz: $versao com as dependências do pacote"
dependencias=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' | grep .)
# shellcheck disable=SC2086 # one word per package
sistema=$("$raiz/tests/sistema/raiz.sh" "$versao" $dependencias 2>"$trabalho/raiz.txt" | tail -n 1) ||
  pular "no $versao root to boot: $(cat "$trabalho/raiz.txt")"
feito

passo "sistema: cópia da raiz, redes, três devdb com TLS"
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
# .1 for telvora.service; .3 and .4 for the instances norte and sul, whose
# fleets send from .5 and .6.
for a in 1 3 4; do ip -n "$ns" addr add "10.215.0.$a/24" dev "v$ns"; done
for a in 2 5 6; do ip -n "$nsu" addr add "10.215.0.$a/24" dev "v$nsu"; done
ip -n "$ns" link set "v$ns" up
ip -n "$nsu" link set "v$nsu" up

openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 \
  -keyout "$trabalho/devdb.key" -out "$trabalho/devdb.pem" >/dev/null 2>&1
senha=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
# iniciar_devdb NOME: a database of its own for the server NOME; its port in porta_NOME.
iniciar_devdb() {
  DEVDB_PASSWORD=$senha ip netns exec "$ns" "$devdb" --address 127.0.0.1 --port 0 --user telvora \
    --database telvora --encryption required --cert "$trabalho/devdb.pem" --key "$trabalho/devdb.key" \
    >"$trabalho/devdb-$1.out" 2>&1 &
  devdb_pids+=($!)
  local p
  p=$(porta_devdb "$trabalho/devdb-$1.out" $!)
  [ -n "$p" ] || falha "devdb $1 did not start: $(cat "$trabalho/devdb-$1.out")"
  printf -v "porta_$1" %s "$p"
  sql_em "$p" "INSERT INTO RK3_DescrOcorr (Codigo, Descricao, Observacao) VALUES (1, 'Teste de sistema', 'x')" >/dev/null
}
sql_em() {  # sql_em PORTA STATEMENT
  printf '%s\ngo\n' "$2" | ip netns exec "$ns" env TDSVER=7.4 tsql -o q -H 127.0.0.1 -p "$1" \
    -U telvora -P "$senha" -D telvora 2>&1
}
# Lines of a result without its header line.
linhas_em() { sql_em "$1" "$2" | tail -n +2 | grep -c . || true; }
iniciar_devdb principal
iniciar_devdb norte
iniciar_devdb sul
porta=$porta_principal
linhas() { linhas_em "$porta" "$1"; }
feito

passo "sistema: boot com systemd como PID 1"
# With --keep-unit the container's cgroup is "payload" below the cgroup
# nspawn starts in: two containers booted from one (ctest runs both
# releases' tests at once) would share it, and each one's systemd would
# remove the cgroups of the other's units of the same name (a start that
# fails as "resources"). Each boot starts in a cgroup of its own below this
# one, where the machine lets it make one, in each hierarchy nspawn places
# itself by: the unified one (/sys/fs/cgroup, or beside the others in a
# hybrid layout) and systemd's own. And a machine name of its own: nspawn
# keeps files under the name (by default the directory's).
while IFS=: read -r _ hierarquia caminho; do
  case $hierarquia in
    "") if [ -f /sys/fs/cgroup/cgroup.controllers ]; then c=/sys/fs/cgroup; else c=/sys/fs/cgroup/unified; fi ;;
    name=systemd) c=/sys/fs/cgroup/systemd ;;
    *) continue ;;
  esac
  c=$c${caminho%/}/telvora-$versao-$$
  ! mkdir "$c" 2>/dev/null || cgrupos+=("$c")
done </proc/self/cgroup
(
  for c in "${cgrupos[@]}"; do echo "$BASHPID" >"$c/cgroup.procs" 2>/dev/null || true; done
  exec systemd-nspawn -q -D "$trabalho/raiz" -b --register=no --keep-unit --machine="telvora-$versao-$$" \
    --network-namespace-path="/run/netns/$ns" --bind-ro="$trabalho:/teste"
) >"$trabalho/boot.log" 2>&1 &
nspawn_pid=$!
# A busy machine may take seconds to start the container.
for _ in $(seq 600); do
  kill -0 "$nspawn_pid" 2>/dev/null || break
  pid1=$(ps -o pid= --ppid "$nspawn_pid" | tr -d ' ' | head -n 1 || true)
  [ -n "$pid1" ] && [ "$(cat /proc/"$pid1"/comm 2>/dev/null)" = systemd ] && break
  pid1=
  sleep 0.1
done
[ -n "$pid1" ] || falha "the container did not boot: $(tail -n 20 "$trabalho/boot.log")"
# Into every namespace of the container, its root and working directory too:
# without -r and -w the commands would run on the host's files.
dentro() {
  nsenter -t "$pid1" -a -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}
# Until its manager listens, systemctl finds nobody to talk to; once it
# does, "offline" (no manager) and "stopping" will not turn into running.
estado=
for _ in $(seq 300); do
  if dentro test -S /run/systemd/private; then
    estado=$(dentro systemctl is-system-running 2>/dev/null || true)
    case "$estado" in running | degraded | offline | stopping) break ;; esac
  fi
  kill -0 "$nspawn_pid" 2>/dev/null || falha "the container ended: $(tail -n 20 "$trabalho/boot.log")"
  sleep 0.2
done
case "$estado" in running | degraded) ;; *) falha "the booted system is '$estado'" ;; esac
feito

propriedade() { dentro systemctl show -P "$1" "${2:-telvora}"; }
esperar() {  # esperar SEGUNDOS COMANDO...: until the command succeeds
  local limite=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$limite" ] || return 1
    sleep 0.2
  done
}
log() { dentro cat /var/lib/telvora/vorn-telvora.log; }
ativo() { [ "$(propriedade ActiveState "${1:-telvora}")" = active ]; }
reiniciou_alem_de() { [ "$(propriedade NRestarts)" -gt "$1" ]; }
status_mostra() { dentro systemctl status "${2:-telvora}" 2>&1 | grep -F "$1" >/dev/null; }
# apt-get as an administrator's script runs it: -y, nothing on standard input.
apt_get() { dentro apt-get -y -qq "$@" </dev/null >"$trabalho/apt.log" 2>&1; }
# A configuration prompt of dpkg, answered or not, leaves one of these words.
sem_pergunta() { ! grep -Eq "Configuration file|conffile prompt|What would you like to do" "$trabalho/apt.log"; }
# The settings file's DB_SERVER line set to `valor`, exactly as written.
definir_servidor() { dentro sed -i "s/^DB_SERVER=.*/DB_SERVER=$1/" /etc/telvora/telvora.env; }
# configurar ARQUIVO PORTA LINHA...: the settings for the devdb on PORTA,
# with further KEY=value lines in place of the example's.
configurar() {
  local arquivo=$1 p=$2 l
  shift 2
  local expr=(-e "s/^DB_SERVER=.*/DB_SERVER=localhost,$p/" -e 's/^DB_DATABASE=.*/DB_DATABASE=telvora/'
    -e 's/^DB_USERNAME=.*/DB_USERNAME=telvora/' -e "s/^DB_PASSWORD=.*/DB_PASSWORD='$senha'/"
    -e 's/^DB_TRUST_SERVER_CERTIFICATE=.*/DB_TRUST_SERVER_CERTIFICATE=true/')
  for l in "$@"; do expr+=(-e "s/^${l%%=*}=.*/$l/"); done
  dentro sed -i "${expr[@]}" "$arquivo"
}
# The answer to GET PATH (/metrics by default) from the status listener of telvora.service.
metricas() {
  ip netns exec "$ns" bash -c 'exec 3<>/dev/tcp/127.0.0.1/9100 && printf "GET %s HTTP/1.0\r\nHost: x\r\n\r\n" "$1" >&3 && cat <&3' \
    pedido "${1:-/metrics}"
}
ler_metricas() { metricas >"$trabalho/metricas.txt" 2>/dev/null && grep -q '^telvora_socket_drops_total' "$trabalho/metricas.txt"; }
# metrica TEXT NAME{LABELS}: the value of that sample, empty when absent.
metrica() { awk -v n="$2" '$1 == n { print $2; exit }' "$1"; }

# --- install: the settings made from the example, enabled but skipped ------
passo "apt install: usuário, configuração 0640 do exemplo, sem laço"
apt_get install "/teste/$(basename "$deb")" || falha "apt-get install failed: $(tail -n 20 "$trabalho/apt.log")"
dentro getent passwd telvora >/dev/null || falha "no user telvora"
[ "$(dentro stat -c '%a %U:%G' /etc/telvora/telvora.env)" = "640 root:telvora" ] ||
  falha "settings are $(dentro stat -c '%a %U:%G' /etc/telvora/telvora.env)"
dentro cmp -s /usr/share/telvora/telvora.env /etc/telvora/telvora.env || falha "settings not made from the example"
[ -z "$(dentro dpkg-query -W -f='${Conffiles}' telvora)" ] || falha "the package still has conffiles"
[ "$(dentro stat -c '%a %U:%G' /var/lib/telvora)" = "750 telvora:telvora" ] || falha "working directory"
[ "$(dentro systemctl is-enabled telvora)" = enabled ] || falha "not enabled"
dentro systemctl start telvora || falha "start of an unconfigured service failed"
sleep 6  # longer than RestartSec
[ "$(propriedade ActiveState)" = inactive ] || falha "unconfigured service is $(propriedade ActiveState)"
[ "$(propriedade NRestarts)" = 0 ] || falha "unconfigured service restarted"
dentro systemctl status telvora >"$trabalho/status.txt" 2>&1 || true
grep -q "ExecCondition=.*telvora --configured.*status=1" "$trabalho/status.txt" ||
  falha "no condition in status: $(cat "$trabalho/status.txt")"
feito

# The server's own reading of .env decides: quotes around nothing are
# nothing. A start that ran the server would fail (Result exit-code) and
# come round again every RestartSec.
passo "DB_SERVER=\"\" e DB_SERVER='': inativo, sem reinício"
for vazio in '""' "''" ''; do
  definir_servidor "$vazio"
  dentro systemctl start telvora || falha "start with DB_SERVER=$vazio failed"
  [ "$(propriedade ActiveState)" = inactive ] || falha "DB_SERVER=$vazio: $(propriedade ActiveState)"
  [ "$(propriedade Result)" = exec-condition ] || falha "DB_SERVER=$vazio: result $(propriedade Result)"
  [ "$(propriedade NRestarts)" = 0 ] || falha "DB_SERVER=$vazio: restarted"
done
# Five starts in ten seconds reach systemd's start limit; an administrator
# does not start that often.
dentro systemctl reset-failed telvora
feito

passo "systemd-analyze security: exposição ≤ 2.0 (e da instância)"
for u in telvora.service telvora@norte.service; do
  exposicao=$(dentro systemd-analyze security "$u" 2>&1 | sed -n "s/.*Overall exposure level for $u: \([0-9.]*\).*/\1/p")
  [ -n "$exposicao" ] || falha "no exposure figure of $u"
  awk -v e="$exposicao" 'BEGIN { exit !(e <= 2.0) }' || falha "exposure of $u $exposicao"
  printf '(%s) ' "$exposicao"
done
feito

# --- configured: start returns after the ready line ---------------------------
passo "systemctl start: volta só depois da linha de pronto"
configurar /etc/telvora/telvora.env "$porta" STATUS_ADDR=127.0.0.1:9100
dentro systemctl start telvora || falha "start failed: $(dentro journalctl -u telvora --no-pager | tail -n 20)"
# Read at once: systemctl start has returned only on READY=1.
log >"$trabalho/log.txt" || falha "no log: $(dentro systemctl status telvora 2>&1; dentro cat /etc/telvora/telvora.env | grep -v '^#')"
grep -q "Pool de Conexões estabelecido com o SQL Server." "$trabalho/log.txt" || falha "start returned before the ready line"
[ "$(grep -c 'Monitorando' "$trabalho/log.txt")" = 3 ] || falha "start returned before the services listened"
[ "$(dentro stat -c '%a %U' /var/lib/telvora/vorn-telvora.log)" = "640 telvora" ] || falha "log mode"
pid_servico=$(propriedade MainPID)
feito

# --- datagrams from a unit: stored and acknowledged -------------------------
# frota_guardada PORTA RECORD UNITS...: every event and lane the fleet saw
# acknowledged is in that database, once, and each unit has its status row.
frota_guardada() {
  local p=$1 registro=$2 u eventos faixas
  shift 2
  for u in "$@"; do
    [ "$(linhas_em "$p" "SELECT id FROM RK3_Status WHERE id = $u")" = 1 ] || falha "no status row of unit $u"
    eventos=$(awk -F'\t' -v u="$u" '$1 == "acked" && $2 == "event" && $3 == u' "$registro" | wc -l)
    faixas=$(awk -F'\t' -v u="$u" '$1 == "acked" && $2 ~ /sample/ && $3 == u { n += $5 } END { print n + 0 }' "$registro")
    [ "$(linhas_em "$p" "SELECT id FROM RK3_${u}_Ocorrencia")" = "$eventos" ] || falha "unit $u: events stored != $eventos acknowledged"
    [ "$(linhas_em "$p" "SELECT id FROM RK3_${u}_Amostra")" = "$faixas" ] || falha "unit $u: lanes stored != $faixas acknowledged"
    [ "$faixas" -gt 0 ] && [ "$eventos" -gt 0 ] || falha "unit $u sent nothing acknowledged"
  done
}
passo "datagramas: keep-alive, evento, amostra gravados e confirmados"
ip netns exec "$nsu" "$sim" --host 10.215.0.1 --units 3 --first-unit 40 --rate 60 --count 60 --codes 1 \
  --quiet --record "$trabalho/sim.tsv" >"$trabalho/sim.txt" 2>&1 || falha "simulator: $(cat "$trabalho/sim.txt")"
frota_guardada "$porta" "$trabalho/sim.tsv" 40 41 42
feito

passo "systemctl status: a linha de STATUS"
esperar 10 status_mostra 'Status: "Escutando: KeepAlive 10024, Ocorrencia 10025, Amostra 10026 | 3 unidades reportaram | ultimo erro do banco: nenhum"' ||
  falha "status: $(dentro systemctl status telvora 2>&1)"
feito

# --- every metric under the unit's sandbox -------------------------------------
# The service stopped, a flood overfills its keep-alive socket: the kernel
# drops, and /metrics must say so from inside ProcSubset=pid. The families
# read from the kernel or /proc must not be 0 for a source the sandbox hides.
passo "métricas sob a unidade: descartes do kernel, início, nada zerado"
dentro systemctl kill --kill-whom=main -s SIGSTOP telvora
ip netns exec "$nsu" bash -c 'd=$(head -c 1000 /dev/zero | tr "\0" x); for _ in $(seq 20000); do printf %s "$d" >/dev/udp/10.215.0.1/10024; done' 2>/dev/null || true
dentro systemctl kill --kill-whom=main -s SIGCONT telvora
esperar 10 ler_metricas ||
  falha "no /metrics: $(cat "$trabalho/metricas.txt")"
for amostra in 'telvora_socket_drops_total{service="KeepAlive"}' 'telvora_datagrams_received_total{service="KeepAlive"}' \
  'telvora_build_info{version="2.0.0"}' \
  process_start_time_seconds process_cpu_seconds_total process_resident_memory_bytes process_open_fds \
  'telvora_db_connections{state="open"}'; do
  v=$(metrica "$trabalho/metricas.txt" "$amostra")
  awk -v v="$v" 'BEGIN { exit !(v + 0 > 0) }' || falha "$amostra is '${v}' under the unit"
done
printf '(%s descartes) ' "$(metrica "$trabalho/metricas.txt" 'telvora_socket_drops_total{service="KeepAlive"}')"
ativo_desde=$(dentro systemctl show --timestamp=unix -P ActiveEnterTimestamp telvora | tr -d @)
inicio=$(metrica "$trabalho/metricas.txt" process_start_time_seconds)
awk -v a="$ativo_desde" -v i="$inicio" 'BEGIN { d = a - i; exit !(d >= -1 && d <= 5) }' ||
  falha "process_start_time_seconds $inicio, systemd's ActiveEnterTimestamp $ativo_desde"
metricas /status.json >"$trabalho/status.json"
grep -q "\"inicio\":${inicio%.*}[,.]" "$trabalho/status.json" || falha "/status.json: $(head -c 300 "$trabalho/status.json")"
feito

# --- upgrade: the example changed, the settings stay, nobody is asked ---------
passo "atualização: exemplo novo, configuração mantida, sem pergunta"
mkdir "$trabalho/novo"
dpkg-deb -R "$deb" "$trabalho/novo/pkg"
sed -i 's/^Version: .*/&+teste1/' "$trabalho/novo/pkg/DEBIAN/control"
printf '\n# A setting of a later version.\n#NOVA_OPCAO=\n' >>"$trabalho/novo/pkg/usr/share/telvora/telvora.env"
(cd "$trabalho/novo/pkg" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | xargs -0 md5sum >DEBIAN/md5sums)
dpkg-deb -b "$trabalho/novo/pkg" "$trabalho/telvora-novo.deb" >/dev/null
antes=$(dentro sha256sum /etc/telvora/telvora.env)
apt_get install /teste/telvora-novo.deb || falha "upgrade: $(tail "$trabalho/apt.log")"
sem_pergunta || falha "the upgrade asked: $(cat "$trabalho/apt.log")"
[ "$(dentro sha256sum /etc/telvora/telvora.env)" = "$antes" ] || falha "upgrade changed the settings"
dentro grep -q NOVA_OPCAO /usr/share/telvora/telvora.env || falha "the example was not upgraded"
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

# --- the password as an encrypted credential, the page over TLS ---------------
# DB_PASSWORD empty in the settings; the password only in a credential
# encrypted with this machine's key, which the service manager hands the
# server. It must be in no file under /etc in the clear, no log, and not in
# the server's environment. And the status page with a web configuration:
# HTTPS with the test's CA and a password, under the unit's sandbox.
passo "credencial cifrada: senha fora de /etc, log e ambiente; página TLS"
for u in telvora.service telvora@.service; do
  dentro grep -q '^#LoadCredentialEncrypted=db_password:/etc/telvora/' "/lib/systemd/system/$u" ||
    falha "$u carries no commented LoadCredentialEncrypted= line"
done
[ -e "$trabalho/raiz/var/lib/systemd/credential.secret" ] || dentro systemd-creds setup >/dev/null 2>&1 ||
  falha "systemd-creds setup: $(dentro systemd-creds setup 2>&1)"
# (It warns that the host key is on no encrypted medium, as a container's is not.)
printf '%s' "$senha" | dentro systemd-creds encrypt --name=db_password --with-key=host - /etc/telvora/db_password.cred \
  2>"$trabalho/creds.txt" || falha "systemd-creds encrypt: $(cat "$trabalho/creds.txt")"
# TLS: a CA and the server's certificate for 127.0.0.1, the key the
# service's group reads; a bcrypt hash made by libxcrypt (perl's crypt).
mkdir "$trabalho/tls"
(
  cd "$trabalho/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=teste-ca -days 2 -keyout ca.key -out ca.pem
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=telvora -keyout web.key -out web.csr
  printf 'subjectAltName=IP:127.0.0.1\n' >web.ext
  openssl x509 -req -in web.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 2 -extfile web.ext -out web.pem
) >"$trabalho/tls.txt" 2>&1 || falha "openssl: $(cat "$trabalho/tls.txt")"
senha_web=$(head -c 12 /dev/urandom | base64 | tr '+/' '-_')
sal=$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9./' | head -c 21)u
hash_web=$(perl -e 'print crypt($ARGV[0], "\$2b\$05\$" . $ARGV[1])' -- "$senha_web" "$sal")
case $hash_web in '$2b$05$'*) ;; *) falha "no bcrypt hash from perl's crypt: $hash_web" ;; esac
dentro install -m 0640 -g telvora /teste/tls/web.pem /teste/tls/web.key /etc/telvora/
printf 'tls_server_config:\n  cert_file: web.pem\n  key_file: web.key\nbasic_auth_users:\n  prometheus: %s\n' "$hash_web" \
  >"$trabalho/tls/web.yml"
dentro install -m 0640 -g telvora /teste/tls/web.yml /etc/telvora/web.yml
configurar /etc/telvora/telvora.env "$porta" STATUS_ADDR=127.0.0.1:9100 'STATUS_WEB_CONFIG=\/etc\/telvora\/web.yml' DB_PASSWORD=
dentro mkdir -p /etc/systemd/system/telvora.service.d
printf '[Service]\nLoadCredentialEncrypted=db_password:/etc/telvora/db_password.cred\n' |
  dentro tee /etc/systemd/system/telvora.service.d/credencial.conf >/dev/null
dentro systemctl daemon-reload
dentro systemctl restart telvora || falha "start with the credential: $(dentro journalctl -u telvora --no-pager | tail -n 20)"
ip netns exec "$nsu" "$sim" --host 10.215.0.1 --units 2 --first-unit 45 --rate 60 --count 40 --codes 1 \
  --quiet --record "$trabalho/credencial.tsv" >"$trabalho/credencial.txt" 2>&1 ||
  falha "simulator: $(cat "$trabalho/credencial.txt")"
frota_guardada "$porta" "$trabalho/credencial.tsv" 45 46
pid_servico=$(propriedade MainPID)
dentro cat "/proc/$pid_servico/environ" | tr '\0' '\n' | grep -q '^CREDENTIALS_DIRECTORY=' ||
  falha "the server was handed no credential"
! dentro cat "/proc/$pid_servico/environ" | tr '\0' '\n' | grep -qF -- "$senha" || falha "the password is in the server's environment"
! dentro grep -rqF -- "$senha" /etc || falha "the password is in the clear under /etc: $(dentro grep -rlF -- "$senha" /etc)"
! dentro sh -c 'cat /var/lib/telvora/vorn-telvora.log*' | grep -qF -- "$senha" || falha "the password is in the log"
! dentro journalctl --no-pager | grep -qF -- "$senha" || falha "the password is in the journal"
# The page: right password 200, none 401 with the challenge, plain HTTP refused.
web() { ip netns exec "$ns" curl -sS --max-time 10 --cacert "$trabalho/tls/ca.pem" -o /dev/null -D - -w '%{http_code}\n' "$@"; }
[ "$(web -u "prometheus:$senha_web" https://127.0.0.1:9100/metrics | tail -n 1)" = 200 ] ||
  falha "https with the password: $(web -u "prometheus:$senha_web" https://127.0.0.1:9100/metrics 2>&1)"
web https://127.0.0.1:9100/ >"$trabalho/sem-senha.txt" 2>&1 || true
[ "$(tail -n 1 "$trabalho/sem-senha.txt")" = 401 ] && grep -q '^WWW-Authenticate: Basic' "$trabalho/sem-senha.txt" ||
  falha "https without the password: $(cat "$trabalho/sem-senha.txt")"
! ip netns exec "$ns" curl -sS --max-time 10 -o /dev/null http://127.0.0.1:9100/metrics 2>/dev/null ||
  falha "plain HTTP answered"
dentro grep -qF "[Status] - Protegida: HTTPS (TLS 1.2 ou mais novo, client_auth_type NoClientCert), senha (basic auth) de 1 usuario" \
  /var/lib/telvora/vorn-telvora.log || falha "no line of the protected page in the log"
# The check, as the administrator runs it with the service's credential:
# the connection made with it, the web configuration read, no password shown.
dentro systemd-run --quiet --wait --pipe -p User=telvora -p WorkingDirectory=/var/lib/telvora \
  -p LoadCredentialEncrypted=db_password:/etc/telvora/db_password.cred /usr/bin/telvora --check \
  >"$trabalho/check.txt" 2>&1 </dev/null || true
grep -Eq '^(ok   |AVISO) conexao: ' "$trabalho/check.txt" || falha "--check with the credential: $(cat "$trabalho/check.txt")"
grep -q '^FALHA STATUS_ADDR 127.0.0.1:9100: ' "$trabalho/check.txt" ||
  falha "--check did not try the page's address (in use by the server): $(cat "$trabalho/check.txt")"
! grep -qF -- "$senha" "$trabalho/check.txt" || falha "--check shows the password"
dentro rm -r /etc/systemd/system/telvora.service.d
dentro systemctl daemon-reload
configurar /etc/telvora/telvora.env "$porta" STATUS_ADDR=127.0.0.1:9100 STATUS_WEB_CONFIG=
dentro systemctl restart telvora || falha "restart without the credential"
# The administrator's own files, which a purge leaves as it leaves NAME.env.
dentro rm /etc/telvora/db_password.cred /etc/telvora/web.yml /etc/telvora/web.pem /etc/telvora/web.key
feito

# --- stop: the shutdown line and a clean end ----------------------------------
passo "systemctl stop: linha de encerramento, status 0"
dentro systemctl stop telvora
log | tail -n 5 | grep -q "Sistema encerrado manualmente pelo usuario. Finalizando tarefas..." || falha "no shutdown line"
[ "$(propriedade Result)" = success ] || falha "stop result $(propriedade Result)"
[ "$(propriedade ExecMainStatus)" = 0 ] || falha "exit status $(propriedade ExecMainStatus)"
feito

# --- two networks of units on one host: telvora@norte and telvora@sul ---------
# instancia NOME ENDERECO: its settings from the example, its own database and address.
instancia() {
  local p
  p=$(eval echo "\$porta_$1")
  dentro install -m 0640 -g telvora /usr/share/telvora/telvora.env "/etc/telvora/$1.env"
  configurar "/etc/telvora/$1.env" "$p" "UDP_ADDR=$2"
}
passo "instâncias: sem configuração inativa, norte e sul de pé"
# From here the host runs instances only: telvora.service, on every
# address, would hold their ports.
dentro systemctl disable -q telvora
dentro systemctl start telvora@vazia || falha "start of an unconfigured instance failed"
[ "$(propriedade ActiveState telvora@vazia)" = inactive ] || falha "unconfigured instance is $(propriedade ActiveState telvora@vazia)"
# An instance that is not enabled and inactive is unloaded at once, its
# Result with it: the journal keeps why it did not start.
dentro journalctl -u telvora@vazia --no-pager | grep -q "Skipped due to 'exec-condition'" ||
  falha "unconfigured instance: $(dentro systemctl status telvora@vazia 2>&1)"
instancia norte 10.215.0.3
instancia sul 10.215.0.4
dentro systemctl start telvora@norte telvora@sul || falha "instances: $(dentro journalctl -u 'telvora@*' --no-pager | tail -n 20)"
for n in norte sul; do
  [ "$(dentro stat -c '%a %U:%G' /var/lib/telvora/$n)" = "750 telvora:telvora" ] || falha "working directory of $n"
  [ "$(dentro grep -c Monitorando /var/lib/telvora/$n/vorn-telvora.log)" = 3 ] || falha "$n: not listening before start returned"
done
feito

passo "instâncias: cada frota gravada só no banco da sua"
ip netns exec "$nsu" "$sim" --host 10.215.0.3 --bind 10.215.0.5 --units 2 --first-unit 50 --rate 60 --count 40 \
  --codes 1 --quiet --record "$trabalho/norte.tsv" >"$trabalho/norte.txt" 2>&1 &
frota_norte=$!
ip netns exec "$nsu" "$sim" --host 10.215.0.4 --bind 10.215.0.6 --units 2 --first-unit 60 --rate 60 --count 40 \
  --codes 1 --quiet --record "$trabalho/sul.tsv" >"$trabalho/sul.txt" 2>&1 ||
  falha "simulator of sul: $(cat "$trabalho/sul.txt")"
wait "$frota_norte" || falha "simulator of norte: $(cat "$trabalho/norte.txt")"
frota_guardada "$porta_norte" "$trabalho/norte.tsv" 50 51
frota_guardada "$porta_sul" "$trabalho/sul.tsv" 60 61
for p in "$porta_norte:60" "$porta_norte:61" "$porta_sul:50" "$porta_sul:51" "$porta:50" "$porta:60"; do
  [ "$(linhas_em "${p%:*}" "SELECT id FROM RK3_Status WHERE id = ${p#*:}")" = 0 ] ||
    falha "unit ${p#*:} reached the database on port ${p%:*} (norte $porta_norte, sul $porta_sul)"
done
feito

passo "instâncias: o STATUS de cada uma"
for n in norte sul; do
  esperar 10 status_mostra 'Status: "Escutando: KeepAlive 10024, Ocorrencia 10025, Amostra 10026 | 2 unidades reportaram | ultimo erro do banco: nenhum"' "telvora@$n" ||
    falha "status of $n: $(dentro systemctl status "telvora@$n" 2>&1)"
done
feito

passo "instâncias: reiniciadas pela atualização"
pids=$(propriedade MainPID telvora@norte) && pids="$pids $(propriedade MainPID telvora@sul)"
sed -i 's/^Version: .*/&2/' "$trabalho/novo/pkg/DEBIAN/control"
dpkg-deb -b "$trabalho/novo/pkg" "$trabalho/telvora-novo2.deb" >/dev/null
apt_get install /teste/telvora-novo2.deb || falha "upgrade: $(tail "$trabalho/apt.log")"
for n in norte sul; do
  esperar 20 ativo "telvora@$n" || falha "$n not active after the upgrade"
  case " $pids " in *" $(propriedade MainPID "telvora@$n") "*) falha "$n not restarted by the upgrade" ;; esac
done
feito

passo "instâncias: norte parada, sul segue"
dentro systemctl stop telvora@norte
[ "$(propriedade Result telvora@norte)" = success ] || falha "norte: stop result $(propriedade Result telvora@norte)"
ip netns exec "$nsu" "$sim" --host 10.215.0.4 --bind 10.215.0.6 --units 1 --first-unit 62 --rate 60 --count 20 \
  --codes 1 --quiet --record "$trabalho/sul2.tsv" >"$trabalho/sul2.txt" 2>&1 ||
  falha "sul after norte stopped: $(cat "$trabalho/sul2.txt")"
frota_guardada "$porta_sul" "$trabalho/sul2.tsv" 62
ativo telvora@sul || falha "sul not active"
dentro systemctl stop telvora@sul
dentro rm -f /etc/telvora/norte.env /etc/telvora/sul.env
feito

# --- purge: user, unit and state gone ---------------------------------------
removido() {
  ! dentro getent passwd telvora >/dev/null || falha "user telvora left"
  ! dentro getent group telvora >/dev/null || falha "group telvora left"
  ! dentro test -e /lib/systemd/system/telvora.service || falha "unit left"
  ! dentro test -e /var/lib/telvora || falha "/var/lib/telvora left"
  ! dentro test -e /etc/telvora || falha "/etc/telvora left: $(dentro ls -la /etc/telvora)"
  [ "$(dentro systemctl show -P LoadState telvora)" = not-found ] || falha "systemd still knows the unit"
}
passo "apt purge: usuário, unidades e estado removidos"
apt_get purge telvora || falha "purge: $(tail "$trabalho/apt.log")"
removido
feito

# --- from the version whose settings were a conffile ---------------------------
# Its package, as that version shipped it: the settings under /etc as a
# conffile, the units in /lib/systemd/system. An upgrade must keep what the
# administrator wrote in the settings, and where the package now has its
# units under /usr (Debian 13), moving them across the alias must not lose
# them.
passo "da versão com conffile: configuração mantida, purge limpo"
mkdir "$trabalho/antigo"
dpkg-deb -R "$deb" "$trabalho/antigo/pkg"
sed -i 's/^Version: .*/Version: 1.9.0/' "$trabalho/antigo/pkg/DEBIAN/control"
install -D -m 0640 "$trabalho/antigo/pkg/usr/share/telvora/telvora.env" "$trabalho/antigo/pkg/etc/telvora/telvora.env"
echo /etc/telvora/telvora.env >"$trabalho/antigo/pkg/DEBIAN/conffiles"
if [ -d "$trabalho/antigo/pkg/usr/lib/systemd" ]; then
  mkdir -p "$trabalho/antigo/pkg/lib"
  mv "$trabalho/antigo/pkg/usr/lib/systemd" "$trabalho/antigo/pkg/lib/"
  (cd "$trabalho/antigo/pkg" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | xargs -0 md5sum >DEBIAN/md5sums)
fi
dpkg-deb -b "$trabalho/antigo/pkg" "$trabalho/telvora-antigo.deb" >/dev/null
apt_get install /teste/telvora-antigo.deb || falha "install of the conffile version: $(tail "$trabalho/apt.log")"
dentro dpkg-query -W -f='${Conffiles}' telvora | grep -q /etc/telvora/telvora.env || falha "the old version has no conffile"
dentro chown root:telvora /etc/telvora/telvora.env  # as that version's postinst did
configurar /etc/telvora/telvora.env "$porta"
antes=$(dentro sha256sum /etc/telvora/telvora.env)
apt_get install "/teste/$(basename "$deb")" || falha "upgrade from the conffile version: $(tail "$trabalho/apt.log")"
sem_pergunta || falha "the upgrade asked: $(cat "$trabalho/apt.log")"
[ "$(dentro sha256sum /etc/telvora/telvora.env)" = "$antes" ] || falha "the upgrade lost the settings"
esperar 20 ativo || falha "not active after the upgrade from the conffile version"
for u in telvora.service telvora@.service; do
  dentro test -f "/lib/systemd/system/$u" || falha "the upgrade lost the unit $u"
done
apt_get purge telvora || falha "purge: $(tail "$trabalho/apt.log")"
removido
feito

awk -v a="$inicio_total" -v b="$(date +%s.%N)" 'BEGIN { printf "total %.1f s\n", b - a }'
