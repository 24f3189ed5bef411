#!/usr/bin/env bash
# Installs, configures and starts a local INN news server for the end-to-end tests:
#   127.0.0.1:119   anonymous reader that may read and post (posts feed the spool)
#   127.0.0.1:1119  reader that asks for AUTHINFO (user "tarvik", password "tarvik-secret")
# with the group alt.binaries.tarvik. Only loopback addresses are used. Idempotent.
set -euo pipefail

AUTH_PORT=${TARVIK_INN_AUTH_PORT:-1119}
AUTH_USER=tarvik
AUTH_PASSWORD=tarvik-secret
GROUP=alt.binaries.tarvik

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

conf=/etc/news/inn.conf
set_conf() { # key value: replaces or adds "key: value" in inn.conf
  if $SUDO grep -qE "^#?$1:" "$conf"; then
    $SUDO sed -i -E "s|^#?$1:.*|$1: $2|" "$conf"
  else
    echo "$1: $2" | $SUDO tee -a "$conf" >/dev/null
  fi
}

if ! dpkg-query -W -f='${Status}' inn2 2>/dev/null | grep -q "install ok installed"; then
  # The package's own set-up fails on a host name without a domain; it is finished below.
  $SUDO apt-get -o DPkg::Lock::Timeout=300 update >/tmp/tarvik-inn-install.log 2>&1
  $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends inn2 >>/tmp/tarvik-inn-install.log 2>&1 || true
fi

set_conf domain tarvik.test
set_conf pathhost tarvik.test
set_conf server localhost
set_conf artcutoff 0
set_conf maxartsize 4000000
set_conf localmaxartsize 4000000
set_conf bindaddress 127.0.0.1
# Readers are refused above a load of 16 by default; a busy build machine is not a reason.
set_conf nnrpdloadlimit 0
# The load watch pauses the server for posts above a load of 16 ("400 loadav"), which stops
# the tests and benchmarks that post their own articles on a busy machine.
set_conf doinnwatch false
if dpkg-query -W -f='${Status}' inn2 | grep -qv "install ok installed"; then
  $SUDO dpkg --configure -a >>/tmp/tarvik-inn-install.log 2>&1
fi

# Readers from 127.0.0.1 must not be taken for a feeding peer ("transit mode").
$SUDO tee /etc/news/incoming.conf >/dev/null <<'CONF'
streaming:          true
max-connections:    8
peer ME {
  hostname:         "127.0.0.2"
}
CONF

$SUDO tee /etc/news/readers-tarvik-auth.conf >/dev/null <<CONF
auth "tarvik" {
    hosts: "127.0.0.1, ::1, localhost"
    auth: "ckpasswd -f /etc/news/tarvik.passwd"
}
access "tarvik" {
    users: "$AUTH_USER"
    newsgroups: "*"
    access: R
}
CONF
echo "$AUTH_USER:$(openssl passwd -6 "$AUTH_PASSWORD")" | $SUDO tee /etc/news/tarvik.passwd >/dev/null
$SUDO chown news:news /etc/news/tarvik.passwd
$SUDO chmod 640 /etc/news/tarvik.passwd

$SUDO mkdir -p /run/news
$SUDO chown news:news /run/news

if ! $SUDO /usr/lib/news/bin/ctlinnd -t 5 mode >/dev/null 2>&1; then
  $SUDO su news -s /bin/sh -c /usr/lib/news/bin/rc.news >/dev/null 2>&1 || true
  for _ in $(seq 1 60); do
    $SUDO /usr/lib/news/bin/ctlinnd -t 5 mode >/dev/null 2>&1 && break
    sleep 0.5
  done
fi
$SUDO /usr/lib/news/bin/ctlinnd -t 5 mode >/dev/null

if ! grep -q "^$GROUP " /var/lib/news/active 2>/dev/null; then
  $SUDO /usr/lib/news/bin/ctlinnd newgroup "$GROUP" y >/dev/null
fi

if ! (exec 3<>/dev/tcp/127.0.0.1/$AUTH_PORT) 2>/dev/null; then
  $SUDO su news -s /bin/sh -c \
    "/usr/lib/news/bin/nnrpd -D -b 127.0.0.1 -p $AUTH_PORT -c /etc/news/readers-tarvik-auth.conf" || true
  for _ in $(seq 1 20); do
    (exec 3<>/dev/tcp/127.0.0.1/$AUTH_PORT) 2>/dev/null && break
    sleep 0.25
  done
fi
echo "start-inn: innd on 127.0.0.1:119, authenticated reader on 127.0.0.1:$AUTH_PORT, group $GROUP"
