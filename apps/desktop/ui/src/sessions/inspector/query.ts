// The request URL's query parameters as sent: every pair in its order, a
// repeated name as often as it came, names as written.

export type QueryParams = { ok: true; params: Array<[string, string]> } | { ok: false };

export function queryParams(url: string | undefined): QueryParams {
  if (!url) return { ok: false };
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return { ok: false };
  }
  const params: Array<[string, string]> = [];
  parsed.searchParams.forEach((value, name) => {
    params.push([name, value]);
  });
  return { ok: true, params };
}

export function queryCopyText(params: ReadonlyArray<readonly [string, string]>): string {
  return params.map(([name, value]) => `${name}=${value}`).join("&");
}
