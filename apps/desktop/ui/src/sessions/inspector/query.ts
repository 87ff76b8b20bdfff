// The request URL's query parameters; a repeated name keeps its last value.

export type QueryParams = { ok: true; params: Array<[string, string]> } | { ok: false };

export function queryParams(url: string | undefined): QueryParams {
  if (!url) return { ok: false };
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return { ok: false };
  }
  const byName = new Map<string, string>();
  parsed.searchParams.forEach((value, name) => {
    byName.set(name, value);
  });
  return { ok: true, params: [...byName.entries()] };
}

export function queryCopyText(params: ReadonlyArray<readonly [string, string]>): string {
  return params.map(([name, value]) => `${name}=${value}`).join("&");
}
