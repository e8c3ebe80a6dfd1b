#!/usr/bin/env bash
# DB_ENCRYPT=strict for real: telvora built in a Debian 13 root with the
# backports' FreeTDS (1.4 or later, which can do TDS 8.0), run there against
# devdb in strict mode, and the stock clients of that root (tsql, and isql
# through the driver) beside it:
#
#   estrita.sh DEVDB SIM
#
# DEVDB and SIM are the devdb and telvora-sim executables of this machine's
# build. The machine's own tsql, where there is one (Debian 12's FreeTDS
# 1.3, a pre-8.0 client), shows that a strict devdb refuses it.
#
# What it shows: data stored and acknowledged over TDS 8.0 (ALPN tds/8.0),
# and --check saying so; the certificate validated although
# DB_TRUST_SERVER_CERTIFICATE=true (an untrusted, an expired and a
# wrong-name certificate each refuse the start); a server without TDS 8.0,
# which never answers a TLS first byte, refused within the driver's connect
# timeout, never a hang; pre-8.0 clients refused by a strict devdb.
#
# The root comes from raiz.sh (cached in /var/cache/telvora-teste); this
# run sees it through an overlay, in a mount namespace of its own, so the
# cached root is never written. Everything runs in a network namespace of
# its own. Exit status 77 (skipped) without root, without the tools
# (scripts/setup testes installs them) or without a root to build in (no
# mirror to make one from), as the package's booted test.
set -euo pipefail

devdb=$1
sim=$2
tsql_local=$(command -v tsql || true)
aqui=$(cd "$(dirname "$0")" && pwd)
fonte=$(cd "$aqui/../.." && pwd)

# shellcheck source=passos.sh
. "$(dirname "$0")/passos.sh"
[ "$(id -u)" -eq 0 ] || pular "needs root (chroot, mounts, network namespaces)"
for c in unshare chroot mount ip openssl flock; do
  command -v "$c" >/dev/null || pular "$c is not installed (scripts/setup testes installs it)"
done
# The overlay and the bind mounts below go with this process's own mount
# namespace: nothing is left mounted whatever ends the run.
if [ -z "${TELVORA_ESTRITA_NS:-}" ]; then
  exec unshare --mount --propagation private env TELVORA_ESTRITA_NS=1 bash "$0" "$@"
fi


trabalho=$(mktemp -d /var/tmp/telvora-estrita.XXXXXX)
ns=tvest$$
pids=()
limpar() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  # The mounts are this namespace's own; they go with it, but the folder
  # can go only once they are off it.
  umount -R "$trabalho/raiz" 2>/dev/null
  rm -rf "$trabalho"
}
trap limpar EXIT

# --- the Debian 13 root: the compiler, the libraries, the backports' FreeTDS --
passo "raiz: Debian 13 com o FreeTDS dos backports (raiz.sh)"
base=$(bash "$aqui/raiz.sh" trixie g++ make cmake pkg-config libfmt-dev unixodbc unixodbc-dev libssl-dev nettle-dev \
  libmicrohttpd-dev libsystemd-dev libyaml-dev libgnutls28-dev libcrypt-dev libbenchmark-dev libgtest-dev \
  libgmock-dev ca-certificates \
  tdsodbc/trixie-backports freetds-bin/trixie-backports freetds-common/trixie-backports 2>"$trabalho/raiz.log" |
  tail -n 1) || pular "no trixie root to build in: $(cat "$trabalho/raiz.log")"
feito

r=$trabalho/raiz
mkdir -p "$r" "$trabalho/acima" "$trabalho/ov"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$trabalho/acima,workdir=$trabalho/ov" "$r"
mkdir -p "$r/fonte" "$r/obra" "$r/teste"
mount --bind "$fonte" "$r/fonte"
mount -o remount,bind,ro "$r/fonte"
mount -t proc proc "$r/proc"
mount --bind /dev "$r/dev"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$r/etc/hosts"
dentro() { ip netns exec "$ns" chroot "$r" "$@"; }

passo "raiz: versões do driver e do compilador"
versao_driver=$(chroot "$r" dpkg-query -W -f '${Version}' tdsodbc)
versao_gxx=$(chroot "$r" g++ -dumpversion)
echo "tdsodbc $versao_driver, g++ $versao_gxx ($(segundos "$passo_inicio") s)"

passo "build: telvora dentro da raiz (só o alvo telvora)"
chroot "$r" sh -c 'cmake -S /fonte -B /obra -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
  cmake --build /obra -j 8 --target telvora >/obra/build.log 2>&1' || falha "build: $(tail -n 20 "$r/obra/build.log")"
feito

# --- certificates: one right, three each wrong in one way --------------------
passo "pki: CA de teste, certificados certo, outro-nome, ca-estranha, vencido"
p=$trabalho/pki
mkdir -p "$p"
(
  cd "$p"
  cert() {  # cert NOME CN CA: a key and a certificate for CN signed by CA
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$2" -keyout "$1.key" -out "$1.csr" 2>/dev/null
    printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$2" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 2 -extfile "$1.ext" \
      -out "$1.pem" 2>/dev/null
  }
  for ca in ca intrusa; do
    openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=telvora teste $ca" -days 2 -keyout "$ca.key" \
      -out "$ca.pem" 2>/dev/null
  done
  cert certo localhost ca
  cert outro-nome outro.example ca
  cert ca-estranha localhost intrusa
  # Expired: valid for a month in 2020, signed by the trusted CA.
  openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout vencido.key -out vencido.csr 2>/dev/null
  : >index.txt
  printf '[ca]\ndefault_ca = t\n[t]\ndatabase = index.txt\nnew_certs_dir = .\nserial = vencido.srl\n'\
'default_md = sha256\npolicy = p\nunique_subject = no\n[p]\ncommonName = supplied\n' >ca.cnf
  echo 01 >vencido.srl
  openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in vencido.csr -out vencido.pem \
    -startdate 20200101000000Z -enddate 20200201000000Z -extfile certo.ext 2>/dev/null >/dev/null
) || falha "openssl could not make the certificates"
# The root's trust store is the test CA alone.
mount --bind "$p/ca.pem" "$r/etc/ssl/certs/ca-certificates.crt"
feito

# --- the databases --------------------------------------------------------------
passo "devdb: estritos (quatro certificados), sem TDS 8.0, exigido"
ip netns add "$ns"
ip -n "$ns" link set lo up
senha=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
# iniciar_devdb NOME [OPTION...]: its port in porta_NOME.
iniciar_devdb() {
  local nome=$1 q=
  shift
  : >"$trabalho/devdb-$nome.out"
  DEVDB_PASSWORD=$senha ip netns exec "$ns" "$devdb" --address 127.0.0.1 --port 0 --user telvora \
    --database telvora "$@" >"$trabalho/devdb-$nome.out" 2>&1 &
  pids+=($!)
  q=$(porta_devdb "$trabalho/devdb-$nome.out" $!)
  [ -n "$q" ] || falha "devdb $nome did not start: $(cat "$trabalho/devdb-$nome.out")"
  printf -v "porta_$nome" %s "$q"
}
for c in certo outro-nome ca-estranha vencido; do
  iniciar_devdb "${c//-/_}" --encryption strict --cert "$p/$c.pem" --key "$p/$c.key"
done
iniciar_devdb sem_tds8 --encryption required --cert "$p/certo.pem" --key "$p/certo.key" --without-tds8
iniciar_devdb exigido --encryption required --cert "$p/certo.pem" --key "$p/certo.key"
feito

# The root's tsql over TDS 8.0: a freetds.conf section per database.
cat >"$r/teste/freetds.conf" <<EOF
[estrito]
	host = localhost
	port = $porta_certo
	tds version = 7.4
	encryption = strict
	connect timeout = 10
EOF
sql() {  # sql STATEMENT: on the strict database, by the root's tsql
  printf '%s\ngo\n' "$1" | dentro env FREETDSCONF=/teste/freetds.conf tsql -o q -S estrito -U telvora \
    -P "$senha" -D telvora 2>&1
}
linhas() { sql "$1" | tail -n +2 | grep -c . || true; }

passo "tsql e isql da raiz (FreeTDS $versao_driver) em TDS 8.0"
saida=$(sql "SELECT encrypt_option, protocol_version FROM sys.dm_exec_connections WHERE session_id = @@SPID")
grep -q "TRUE.*134217728" <<<"$saida" || falha "tsql strict: $saida"
sql "INSERT INTO RK3_DescrOcorr (Codigo, Descricao, Observacao) VALUES (1, 'Teste estrito', 'x')" >/dev/null
saida=$(echo "SELECT Descricao FROM RK3_DescrOcorr WHERE Codigo = 1" | dentro env FREETDSCONF=/teste/freetds.conf \
  isql -b -v -k "DRIVER={/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so};SERVERNAME=estrito;UID=telvora;PWD=$senha;DATABASE=telvora" 2>&1) ||
  falha "isql strict: $saida"
grep -q "Teste estrito" <<<"$saida" || falha "isql strict: $saida"
feito

# --- telvora in the root ------------------------------------------------------------
mkdir -p "$r/servico"
env_de() {  # env_de PORTA [DB_ENCRYPT]: the .env of a start against that port, strict unless told
  printf '%s\n' "DB_SERVER=localhost,$1" DB_DATABASE=telvora DB_USERNAME=telvora "DB_PASSWORD=$senha" \
    "DB_ENCRYPT=${2:-strict}" DB_TRUST_SERVER_CERTIFICATE=true UDP_ADDR=127.0.0.1 >"$r/servico/.env"
}
# partida_falha PORTA TEXT: the start ends with status 1 and TEXT in its ERROR line; prints the seconds it took.
partida_falha() {
  local inicio status=0
  env_de "$1"
  rm -f "$r/servico/vorn-telvora.log"
  inicio=$(date +%s.%N)
  timeout 60 ip netns exec "$ns" chroot "$r" sh -c 'cd /servico && exec /obra/telvora' >"$trabalho/partida.out" 2>&1 ||
    status=$?
  [ "$status" -eq 1 ] || falha "start against port $1: status $status, not 1: $(tail -n 3 "$trabalho/partida.out")"
  grep "Erro crítico ao conectar no SQL Server: " "$trabalho/partida.out" | grep -q -- "$2" ||
    falha "start against port $1: no '$2' in: $(grep ERROR "$trabalho/partida.out")"
  segundos "$inicio"
}

passo "telvora: o certificado validado mesmo com TRUST_SERVER_CERTIFICATE=true"
for c in outro_nome ca_estranha vencido; do
  porta_var=porta_$c
  partida_falha "${!porta_var}" "mesmo com DB_TRUST_SERVER_CERTIFICATE=true" >/dev/null
done
feito

passo "telvora: servidor sem TDS 8.0 recusado no prazo, sem travar"
segundos_sem_tds8=$(partida_falha "$porta_sem_tds8" "precisa falar TDS 8.0")
echo "ok  $segundos_sem_tds8 s até a recusa"

passo "telvora: dados gravados e confirmados em TDS 8.0"
env_de "$porta_certo"
rm -f "$r/servico/vorn-telvora.log"
: >"$trabalho/servidor.out"
ip netns exec "$ns" chroot "$r" sh -c 'cd /servico && exec /obra/telvora' >"$trabalho/servidor.out" 2>&1 &
servidor=$!
pids+=("$servidor")
for _ in $(seq 150); do
  grep -q "Monitorando.*10026" "$trabalho/servidor.out" && break
  kill -0 "$servidor" 2>/dev/null || falha "telvora ended: $(tail -n 5 "$trabalho/servidor.out")"
  sleep 0.1
done
grep -q "Pool de Conexões estabelecido com o SQL Server." "$trabalho/servidor.out" || falha "no ready line"
ip netns exec "$ns" "$sim" --host 127.0.0.1 --bind 127.0.0.2 --units 2 --first-unit 70 --rate 60 --count 30 --mix 1,3,1,1 \
  --codes 1 --quiet --record "$trabalho/sim.tsv" >"$trabalho/sim.txt" 2>&1 || falha "simulator: $(cat "$trabalho/sim.txt")"
for u in 70 71; do
  eventos=$(awk -F'\t' -v u="$u" '$1 == "acked" && $2 == "event" && $3 == u' "$trabalho/sim.tsv" | wc -l)
  faixas=$(awk -F'\t' -v u="$u" '$1 == "acked" && $2 ~ /sample/ && $3 == u { n += $5 } END { print n + 0 }' "$trabalho/sim.tsv")
  [ "$eventos" -gt 0 ] && [ "$faixas" -gt 0 ] || falha "unit $u: nothing acknowledged ($(cat "$trabalho/sim.txt"))"
  [ "$(linhas "SELECT id FROM RK3_${u}_Ocorrencia")" = "$eventos" ] || falha "unit $u: events stored != $eventos acknowledged"
  [ "$(linhas "SELECT id FROM RK3_${u}_Amostra")" = "$faixas" ] || falha "unit $u: lanes stored != $faixas acknowledged"
done
# Every connection open, telvora's idle ones and this query's, is TDS 8.0.
versoes=$(sql "SELECT protocol_version FROM sys.dm_exec_connections" | tail -n +2)
[ "$(grep -c '^134217728$' <<<"$versoes")" -ge 2 ] && ! grep -v '^134217728$' <<<"$versoes" | grep -q . ||
  falha "connections not all TDS 8.0 (0x08000000): $versoes"
kill "$servidor"
wait "$servidor" || falha "telvora's stop: status $?"
feito

passo "telvora --check: driver, versão, TDS 8.0 estrito"
saida=$(ip netns exec "$ns" chroot "$r" sh -c 'cd /servico && exec /obra/telvora --check' 2>&1 || true)
grep "conexao" <<<"$saida" | grep -q "TDS 8.0 estrito" || falha "--check: $saida"
grep "driver" <<<"$saida" | grep -q "FreeTDS 1\.[4-9]\|FreeTDS [2-9]" || falha "--check: $saida"
feito

# --- pre-8.0 clients against a strict server -----------------------------------------
passo "devdb estrito recusa clientes anteriores ao TDS 8.0"
env_de "$porta_certo" true
timeout 60 ip netns exec "$ns" chroot "$r" sh -c 'cd /servico && exec /obra/telvora' >"$trabalho/partida.out" 2>&1 &&
  falha "telvora with DB_ENCRYPT=true started against a strict server"
# A pre-8.0 tsql: let in by a devdb that requires encryption, refused by a strict one.
um() {  # um TSQL PORTA: what SELECT 1 gives over TDS 7.4
  printf 'SELECT 1\ngo\n' | ip netns exec "$ns" env TDSVER=7.4 "$@" -o q -H 127.0.0.1 -U telvora -P "$senha" 2>&1 || true
}
for cliente in "chroot $r tsql" ${tsql_local:+"$tsql_local"}; do
  # shellcheck disable=SC2086 # the client's words
  grep -q '^1$' <<<"$(um $cliente -p "$porta_exigido")" || falha "$cliente: TDS 7.4 against devdb required failed"
  # shellcheck disable=SC2086
  saida=$(um $cliente -p "$porta_certo")
  grep -q '^1$' <<<"$saida" && falha "$cliente (TDS 7.4) was let in by a strict devdb: $saida"
done
feito

echo "estrita.sh: tudo certo em $(segundos "$inicio_total") s"
