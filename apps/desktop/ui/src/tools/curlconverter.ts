// The cURL converter, loaded the first time a snippet is made. Its shell
// parser is a WebAssembly module pair ("/tree-sitter.wasm",
// "/tree-sitter-bash.wasm") served from the program's own files.
type CurlConverterModule = typeof import("curlconverter");
type Generator = (curl: string) => string;

let loading: Promise<CurlConverterModule> | null = null;

// One load for the page; a failed load is tried again on the next call.
export function loadCurlConverter(): Promise<CurlConverterModule> {
  if (!loading) {
    loading = import("curlconverter").catch((error: unknown) => {
      loading = null;
      throw error;
    });
  }
  return loading;
}

// Node.js has had fetch built in since 18; the package the converter imports
// would have to be installed first.
export function withoutFetchImport(code: string): string {
  return code.replace(/^import fetch from 'node-fetch';\n\n?/, "");
}

// Node's http options take the port apart from the host; the converter writes
// "host:port" into hostname, which fails with ENOTFOUND.
export function withPortApart(code: string): string {
  return code.replace(
    /^( {2}hostname: )'(\[[0-9A-Fa-f:.]+\]|[^'\[\]:]+):(\d+)',$/m,
    (_line, start: string, host: string, port: string) =>
      `${start}'${host.replace(/^\[(.*)\]$/, "$1")}',\n  port: ${port},`,
  );
}

// The converter's function for each generated target.
function generatorFor(module: CurlConverterModule, target: string): Generator | null {
  const generators: Record<string, Generator> = {
    http: module.toHTTP,
    httpie: module.toHttpie,
    wget: module.toWget,
    json: module.toJsonString,
    har: module.toHarString,
    javascript: module.toJavaScript,
    "javascript-jquery": module.toJavaScriptJquery,
    "javascript-xhr": module.toJavaScriptXHR,
    node: (curl) => withoutFetchImport(module.toNode(curl)),
    "node-axios": module.toNodeAxios,
    "node-got": module.toNodeGot,
    "node-http": (curl) => withPortApart(module.toNodeHttp(curl)),
    "node-ky": module.toNodeKy,
    "node-request": module.toNodeRequest,
    "node-superagent": module.toNodeSuperAgent,
    python: module.toPython,
    "python-http": module.toPythonHttp,
    go: module.toGo,
    rust: module.toRust,
    swift: module.toSwift,
    kotlin: module.toKotlin,
    java: module.toJava,
    "java-httpurlconnection": module.toJavaHttpUrlConnection,
    "java-jsoup": module.toJavaJsoup,
    "java-okhttp": module.toJavaOkHttp,
    c: module.toC,
    csharp: module.toCSharp,
    "objective-c": module.toObjectiveC,
    php: module.toPhp,
    "php-guzzle": module.toPhpGuzzle,
    "php-requests": module.toPhpRequests,
    ruby: module.toRuby,
    "ruby-httparty": module.toRubyHttparty,
    perl: module.toPerl,
    lua: module.toLua,
    julia: module.toJulia,
    r: module.toR,
    "r-httr2": module.toRHttr2,
    matlab: module.toMATLAB,
    dart: module.toDart,
    elixir: module.toElixir,
    clojure: module.toClojure,
    ocaml: module.toOCaml,
    ansible: module.toAnsible,
    cfml: module.toCFML,
    // The converter's toPowershellRestMethod writes the WebRequest form; its
    // Warn variant is the RestMethod one.
    "powershell-restmethod": (curl) => module.toPowershellRestMethodWarn(curl)[0],
    "powershell-webrequest": module.toPowershellWebRequest,
  };
  return generators[target] ?? null;
}

// The request code for `target` made from a cURL command. Rejects with the
// converter's message when the command cannot be read, or when the converter
// cannot be loaded.
export async function convertCurl(curl: string, target: string): Promise<string> {
  const module = await loadCurlConverter();
  const generate = generatorFor(module, target);
  if (!generate) throw new Error(`Unknown snippet target: ${target}`);
  return generate(curl);
}

// The request a cURL command describes (method, URL, headers, data...), as
// the converter reads it.
export async function parseCurl(curl: string): Promise<ReturnType<CurlConverterModule["toJsonObject"]>> {
  const module = await loadCurlConverter();
  return module.toJsonObject(curl);
}
