# Serves a folder with nginx on 127.0.0.1, for the scripts of this folder:
#
#   . bench/serve_blog.sh
#   serve_blog ROOT PORT STATE     # ROOT holds blog/; STATE: a fresh folder for nginx's files
#   ...                            # nginx_pid is set; stop_blog_server ends it
#
# Returns once nginx answers; exits the calling script when the port is taken
# or nginx does not come up.
nginx_pid=""

serve_blog() {
    local root=$1 port=$2 state=$3 server=http://127.0.0.1:$2
    curl -s -o /dev/null "$server/" && { echo "port $port is taken: choose another" >&2; exit 1; }
    mkdir -p "$state"
    cat >"$state/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $state/nginx.pid;
error_log $state/error.log;
events { worker_connections 512; }
http {
    types { text/html html; text/css css; application/javascript js; application/rss+xml xml;
            image/jpeg jpg; image/png png; image/gif gif; image/x-icon ico; }
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 60s;
    keepalive_requests 1000000;
    client_body_temp_path $state/tmp;
    proxy_temp_path $state/tmp;
    fastcgi_temp_path $state/tmp;
    uwsgi_temp_path $state/tmp;
    scgi_temp_path $state/tmp;
    server {
        listen 127.0.0.1:$port;
        root $root;
    }
}
CONF
    nginx -p "$state" -e "$state/error.log" -c "$state/nginx.conf" </dev/null &
    nginx_pid=$!
    for _ in $(seq 200); do
        curl -s -o /dev/null "$server/blog/" && break
        kill -0 "$nginx_pid" 2>/dev/null || { cat "$state/error.log" >&2; nginx_pid=""; exit 1; }
        sleep 0.05
    done
    curl -sf -o /dev/null "$server/blog/" || { echo "nginx does not answer on $server" >&2; exit 1; }
}

stop_blog_server() {
    if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
    nginx_pid=""
}
