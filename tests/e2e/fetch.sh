# Shared by the fetch scripts (fetch-kernel, fetch-shim, fetch-firmware-trixie), which cache
# Debian packages that are downloaded and unpacked, never installed. Source it from bash; the
# caller defines log().

# fetch_cache: set $cache to the cache directory ($ZELMORA_E2E_CACHE, else
# /var/cache/zelmora-e2e for root, else ${XDG_CACHE_HOME:-~/.cache}/zelmora-e2e), made if
# missing, and hold its lock until the script ends, so that parallel callers take turns.
fetch_cache() {
	if [[ ${ZELMORA_E2E_CACHE-} ]]; then
		cache=$ZELMORA_E2E_CACHE
	elif ((EUID == 0)); then
		cache=/var/cache/zelmora-e2e
	else
		cache=${XDG_CACHE_HOME:-$HOME/.cache}/zelmora-e2e
	fi
	mkdir -p "$cache"
	exec {fetch_lock}>"$cache/.lock"
	flock "$fetch_lock"
}

# fetch_apt_lists PACKAGE REFRESH: as root, add dpkg's arm64 architecture when it is missing
# and update apt's package lists when that was needed, when REFRESH is 1 or when apt does not
# know PACKAGE yet. Returns 1 when the update fails.
fetch_apt_lists() {
	local package=$1 refresh=$2
	if ! dpkg --print-foreign-architectures | grep -qx arm64; then
		log "adding dpkg architecture arm64"
		dpkg --add-architecture arm64 || return 1
		apt-get update -qq || return 1
	elif ((refresh)) || ! apt-cache show "$package" >/dev/null 2>&1; then
		apt-get update -qq || return 1
	fi
}
