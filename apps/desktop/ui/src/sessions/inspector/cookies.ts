// Cookies as the inspector shows them: the request's from its Cookie header,
// the response's parsed from its Set-Cookie values.

export interface ParsedCookie {
  name: string;
  value: string;
  expires?: string;
  maxAge?: number;
  domain?: string;
  path?: string;
  secure: boolean;
  httpOnly: boolean;
  sameSite?: string;
}

export function parseSetCookies(values: readonly string[]): ParsedCookie[] {
  const cookies: ParsedCookie[] = [];
  for (const raw of values) {
    const parts = String(raw)
      .split(";")
      .map((part) => part.trim());
    const first = parts.shift() ?? "";
    const eq = first.indexOf("=");
    const cookie: ParsedCookie = {
      name: (eq < 0 ? first : first.slice(0, eq)).trim(),
      value: eq < 0 ? "" : first.slice(eq + 1).trim(),
      secure: false,
      httpOnly: false,
    };
    if (cookie.name === "" && cookie.value === "") continue;
    for (const part of parts) {
      if (part === "") continue;
      const at = part.indexOf("=");
      const key = (at < 0 ? part : part.slice(0, at)).trim().toLowerCase();
      const value = at < 0 ? "" : part.slice(at + 1).trim();
      switch (key) {
        case "expires":
          cookie.expires = value;
          break;
        case "max-age": {
          const seconds = /^-?\d+$/.test(value) ? Number.parseInt(value, 10) : Number.NaN;
          if (Number.isFinite(seconds)) cookie.maxAge = seconds;
          break;
        }
        case "domain":
          cookie.domain = value;
          break;
        case "path":
          cookie.path = value;
          break;
        case "secure":
          cookie.secure = true;
          break;
        case "httponly":
          cookie.httpOnly = true;
          break;
        case "samesite":
          cookie.sameSite = value;
          break;
        default:
          break;
      }
    }
    cookies.push(cookie);
  }
  return cookies;
}

// The "Expires" column: the max-age in seconds, else the expiry text, else "-".
export function cookieExpiryText(cookie: ParsedCookie): string {
  if (cookie.maxAge !== undefined) return `${cookie.maxAge}s`;
  if (cookie.expires) return cookie.expires;
  return "-";
}

export function cookieFlags(cookie: ParsedCookie): string[] {
  const flags: string[] = [];
  if (cookie.secure) flags.push("Secure");
  if (cookie.httpOnly) flags.push("HttpOnly");
  if (cookie.sameSite) flags.push(`SameSite=${cookie.sameSite}`);
  return flags;
}

export function setCookiesCopyText(cookies: readonly ParsedCookie[]): string {
  return cookies
    .map((cookie) => {
      let line = `${cookie.name}=${cookie.value}`;
      if (cookie.domain) line += `; Domain=${cookie.domain}`;
      if (cookie.path) line += `; Path=${cookie.path}`;
      if (cookie.expires) line += `; Expires=${cookie.expires}`;
      if (cookie.maxAge !== undefined) line += `; Max-Age=${cookie.maxAge}`;
      if (cookie.secure) line += "; Secure";
      if (cookie.httpOnly) line += "; HttpOnly";
      if (cookie.sameSite) line += `; SameSite=${cookie.sameSite}`;
      return line;
    })
    .join("\n");
}

export interface RequestCookie {
  name: string;
  value: string;
}

// The backend sends no request cookie list: it is read from the Cookie header.
export function parseCookieHeader(header: string | undefined): RequestCookie[] {
  if (!header) return [];
  const cookies: RequestCookie[] = [];
  for (const part of header.split(";")) {
    const item = part.trim();
    if (item === "") continue;
    const eq = item.indexOf("=");
    cookies.push(
      eq < 0 ? { name: item, value: "" } : { name: item.slice(0, eq).trim(), value: item.slice(eq + 1).trim() },
    );
  }
  return cookies;
}

export function requestCookiesCopyText(cookies: readonly RequestCookie[]): string {
  return cookies.map((cookie) => `${cookie.name}=${cookie.value}`).join("; ");
}
