// Hosts, addresses and URLs as the session rows show them. Written by hand
// rather than with the URL class: a proxy sees URLs the class refuses (spaces,
// odd ports, 10 KB of query), and a row must still show its host and path, as
// they were sent.

// A domain as the side lists group it: no brackets around an IPv6 address, no
// port.
export function normalizeDomain(value: string | null | undefined): string {
  const text = (value ?? "").trim();
  if (text.startsWith("[")) {
    const close = text.indexOf("]");
    if (close > 0) {
      const rest = text.slice(close + 1);
      if (rest === "" || /^:\d+$/.test(rest)) return text.slice(1, close);
    }
    return text;
  }
  const colon = text.lastIndexOf(":");
  // One colon only: a bare IPv6 address ("::1", "2001:db8::1") ends in
  // ":digits" too and is not a host with a port.
  if (colon > 0 && text.indexOf(":") === colon && /^\d+$/.test(text.slice(colon + 1))) return text.slice(0, colon);
  return text;
}

export interface HostPort {
  host: string;
  port: number | null;
}

// "127.0.0.1:5000", "[::1]:5000", "host" or a bare IPv6 address.
export function parseHostPort(address: string | null | undefined): HostPort {
  const text = (address ?? "").trim();
  if (text.startsWith("[")) {
    const close = text.indexOf("]");
    if (close > 0) {
      const rest = text.slice(close + 1);
      const port = /^:\d+$/.test(rest) ? Number.parseInt(rest.slice(1), 10) : null;
      return { host: text.slice(1, close), port };
    }
    return { host: text, port: null };
  }
  const colon = text.lastIndexOf(":");
  if (colon > 0 && text.indexOf(":") === colon) {
    const digits = text.slice(colon + 1);
    if (/^\d+$/.test(digits)) return { host: text.slice(0, colon), port: Number.parseInt(digits, 10) };
  }
  return { host: text, port: null };
}

export interface UrlSplit {
  // Without ":", lower case ("http", "https").
  scheme: string;
  // Lower case; an IPv6 address keeps its brackets, as in a URL.
  host: string;
  // The port as written, "" when none.
  port: string;
  // "/" when the URL has none.
  pathname: string;
  // With its "?", "" when none.
  search: string;
}

// The parts of an absolute http(s) URL; null for anything that does not start
// with "http" and a scheme separator (a CONNECT target "host:443", a relative
// path, an empty text).
export function splitUrl(url: string | null | undefined): UrlSplit | null {
  if (typeof url !== "string") return null;
  const sep = url.indexOf("://");
  if (sep <= 0) return null;
  const scheme = url.slice(0, sep).toLowerCase();
  if (!scheme.startsWith("http")) return null;
  const start = sep + 3;
  let end = url.length;
  for (let i = start; i < url.length; i++) {
    const c = url.charCodeAt(i);
    // "/", "?", "#", "\"
    if (c === 47 || c === 63 || c === 35 || c === 92) {
      end = i;
      break;
    }
  }
  let authority = url.slice(start, end);
  const at = authority.lastIndexOf("@");
  if (at >= 0) authority = authority.slice(at + 1);
  let host = authority;
  let port = "";
  if (authority.startsWith("[")) {
    const close = authority.indexOf("]");
    if (close > 0) {
      host = authority.slice(0, close + 1);
      const rest = authority.slice(close + 1);
      if (rest.startsWith(":")) port = rest.slice(1);
    }
  } else {
    const colon = authority.lastIndexOf(":");
    if (colon >= 0) {
      host = authority.slice(0, colon);
      port = authority.slice(colon + 1);
    }
  }
  const rest = url.slice(end);
  const hash = rest.indexOf("#");
  const beforeHash = hash >= 0 ? rest.slice(0, hash) : rest;
  const query = beforeHash.indexOf("?");
  const pathname = query >= 0 ? beforeHash.slice(0, query) : beforeHash;
  const search = query >= 0 ? beforeHash.slice(query) : "";
  return {
    scheme,
    host: host.toLowerCase(),
    port,
    pathname: pathname === "" ? "/" : pathname,
    search: search === "?" ? "" : search,
  };
}

// The host of a URL as a row's domain ("" when the URL gives none).
export function urlDomain(url: string | null | undefined): string {
  const parts = splitUrl(url);
  return parts ? normalizeDomain(parts.host) : "";
}
