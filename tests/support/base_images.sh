#!/bin/sh
# Assembles the root filesystems of the base images the Dockerfile templates name, from this
# machine's own programs, so that no image is ever pulled: a static busybox for the shell and
# its tools in every image, then Debian's nginx, Node.js with npm, or Python with pip, each
# with the shared libraries it loads. Writes <out>/<file>.tar for each image and
# <out>/images, one line per image: "<file> <name>" (the fixture imports them under <name>).
#
#   base_images.sh OUT_DIR
set -eu
out=$1
mkdir -p "$out"
work=$(mktemp -d "$out/work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Copies each file with its directory path into root $1, resolving links.
put() {
  root=$1; shift
  for f in "$@"; do
    [ -e "$f" ] || continue
    mkdir -p "$root$(dirname "$f")"
    cp -L "$f" "$root$f"
  done
}

# Copies programs and libraries together with every shared library they load.
put_with_libs() {
  root=$1; shift
  for f in "$@"; do
    put "$root" "$f"
    for lib in $(ldd "$f" 2>/dev/null | awk '/=> \// {print $3} /^[[:space:]]*\// {print $1}'); do
      [ -e "$root$lib" ] || put "$root" "$lib"
    done
  done
}

# A tree copied as it is ($2 the source, $3 the place in the image, $1 the root).
put_tree() {
  mkdir -p "$1$(dirname "$3")"
  cp -a "$2" "$1$3"
}

base() {
  root=$work/$1
  mkdir -p "$root/bin" "$root/etc" "$root/tmp" "$root/root" "$root/usr/local/bin" "$root/var/tmp"
  chmod 1777 "$root/tmp" "$root/var/tmp"
  cp /bin/busybox "$root/bin/busybox"
  for applet in $(/bin/busybox --list); do
    [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
  done
  # Scripts name their interpreter as "#!/usr/bin/env ...".
  mkdir -p "$root/usr/bin"
  ln -s /bin/busybox "$root/usr/bin/env"
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' \
    >"$root/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
  echo "127.0.0.1 localhost" >"$root/etc/hosts"
}

# The loader's cache for the libraries copied, so that they are found wherever they went.
finish() {
  root=$work/$1
  printf '/lib/x86_64-linux-gnu\n/usr/lib/x86_64-linux-gnu\n/usr/local/lib\n' >"$root/etc/ld.so.conf"
  ldconfig -r "$root" 2>/dev/null || true
  tar -C "$root" -cf "$out/$1.tar.partial" . && mv "$out/$1.tar.partial" "$out/$1.tar"
}

# alpine:latest: the shell and its tools.
base alpine
finish alpine

# nginx:alpine: nginx serving /usr/share/nginx/html on port 80.
base nginx
root=$work/nginx
put_with_libs "$root" "$(command -v nginx)"
mkdir -p "$root/usr/share/nginx/html" "$root/var/log/nginx" "$root/run" \
  "$root/var/lib/nginx/body" "$root/var/lib/nginx/proxy" "$root/var/lib/nginx/fastcgi" \
  "$root/var/lib/nginx/scgi" "$root/var/lib/nginx/uwsgi"
put "$root" /etc/nginx/mime.types
cat >"$root/etc/nginx/nginx.conf" <<'EOF'
user root;
worker_processes 1;
pid /run/nginx.pid;
error_log stderr;
events { worker_connections 64; }
http {
  include mime.types;
  access_log off;
  server {
    listen 80;
    root /usr/share/nginx/html;
    index index.html;
  }
}
EOF
echo '<h1>nginx base image</h1>' >"$root/usr/share/nginx/html/index.html"
finish nginx

# node:18-alpine: node and npm.
base node
root=$work/node
put_with_libs "$root" "$(command -v node)"
npm_cli=$(readlink -f "$(command -v npm)")
npm_dir=${npm_cli%/bin/npm-cli.js}
put_tree "$root" "$npm_dir" "$npm_dir"
# Debian's own npm keeps the modules it needs apart, in /usr/share/nodejs.
if [ -d /usr/share/nodejs ] && [ "$npm_dir" != /usr/share/nodejs/npm ]; then
  [ -d "$root/usr/share/nodejs" ] || put_tree "$root" /usr/share/nodejs /usr/share/nodejs
fi
ln -sf "$npm_cli" "$root/usr/local/bin/npm"
[ -e "$root/usr/bin/node" ] || ln -sf "$(command -v node)" "$root/usr/local/bin/node"
finish node

# python:3.11-slim: python with pip.
base python
root=$work/python
put_with_libs "$root" /usr/bin/python3.11
stdlib=/usr/lib/python3.11
mkdir -p "$root/usr/lib"
tar -C /usr/lib --exclude=python3.11/test --exclude=python3.11/idlelib \
  --exclude=python3.11/tkinter --exclude=python3.11/EXTERNALLY-MANAGED -cf - python3.11 |
  tar -C "$root/usr/lib" -xf -
put_with_libs "$root" $(find "$stdlib/lib-dynload" -name '*.so')
put_tree "$root" /usr/lib/python3/dist-packages/pip /usr/lib/python3/dist-packages/pip
[ -d /usr/share/python-wheels ] && put_tree "$root" /usr/share/python-wheels /usr/share/python-wheels
ln -sf /usr/bin/python3.11 "$root/usr/local/bin/python"
ln -sf /usr/bin/python3.11 "$root/usr/local/bin/python3"
printf '#!/usr/bin/python3.11\nimport sys\nfrom pip._internal.cli.main import main\nsys.exit(main())\n' \
  >"$root/usr/local/bin/pip"
chmod 0755 "$root/usr/local/bin/pip"
finish python

printf 'alpine alpine:latest\nnginx nginx:alpine\nnode node:18-alpine\npython python:3.11-slim\n' \
  >"$out/images"
