// Choices offered by the editor's fields: status codes with their reason
// phrases, common header names with short descriptions, and header values.

export const STATUS_CODES: ReadonlyArray<readonly [number, string]> = [
  [100, "Continue"], [101, "Switching Protocols"], [102, "Processing"], [103, "Early Hints"],
  [200, "OK"], [201, "Created"], [202, "Accepted"], [203, "Non-Authoritative Information"], [204, "No Content"],
  [205, "Reset Content"], [206, "Partial Content"], [207, "Multi-Status"], [208, "Already Reported"], [226, "IM Used"],
  [300, "Multiple Choices"], [301, "Moved Permanently"], [302, "Found"], [303, "See Other"], [304, "Not Modified"],
  [305, "Use Proxy"], [307, "Temporary Redirect"], [308, "Permanent Redirect"],
  [400, "Bad Request"], [401, "Unauthorized"], [402, "Payment Required"], [403, "Forbidden"], [404, "Not Found"],
  [405, "Method Not Allowed"], [406, "Not Acceptable"], [407, "Proxy Authentication Required"], [408, "Request Timeout"],
  [409, "Conflict"], [410, "Gone"], [411, "Length Required"], [412, "Precondition Failed"], [413, "Payload Too Large"],
  [414, "URI Too Long"], [415, "Unsupported Media Type"], [416, "Range Not Satisfiable"], [417, "Expectation Failed"],
  [418, "I'm a teapot"], [421, "Misdirected Request"], [422, "Unprocessable Entity"], [423, "Locked"],
  [424, "Failed Dependency"], [425, "Too Early"], [426, "Upgrade Required"], [428, "Precondition Required"],
  [429, "Too Many Requests"], [431, "Request Header Fields Too Large"], [451, "Unavailable For Legal Reasons"],
  [500, "Internal Server Error"], [501, "Not Implemented"], [502, "Bad Gateway"], [503, "Service Unavailable"],
  [504, "Gateway Timeout"], [505, "HTTP Version Not Supported"], [506, "Variant Also Negotiates"],
  [507, "Insufficient Storage"], [508, "Loop Detected"], [510, "Not Extended"], [511, "Network Authentication Required"],
];

export function reasonPhrase(code: number): string | undefined {
  return STATUS_CODES.find(([c]) => c === code)?.[1];
}

export const HEADER_NAMES: ReadonlyArray<readonly [string, string]> = [
  ["Accept", "可接受的响应类型"], ["Accept-Charset", "可接受的字符集"], ["Accept-Encoding", "可接受的压缩编码"],
  ["Accept-Language", "可接受的语言"], ["Accept-Ranges", "是否支持范围请求"], ["Access-Control-Allow-Credentials", "CORS 是否允许凭据"],
  ["Access-Control-Allow-Headers", "CORS 允许的请求头"], ["Access-Control-Allow-Methods", "CORS 允许的方法"],
  ["Access-Control-Allow-Origin", "CORS 允许的来源"], ["Access-Control-Expose-Headers", "CORS 暴露的响应头"],
  ["Access-Control-Max-Age", "CORS 预检缓存时间"], ["Age", "缓存时长"], ["Allow", "允许的方法"],
  ["Authorization", "认证信息"], ["Cache-Control", "缓存控制"], ["Connection", "连接选项"],
  ["Content-Disposition", "内容展示方式"], ["Content-Encoding", "内容编码"], ["Content-Language", "内容语言"],
  ["Content-Length", "内容长度"], ["Content-Range", "内容范围"], ["Content-Security-Policy", "内容安全策略"],
  ["Content-Type", "内容类型"], ["Cookie", "请求 Cookie"], ["Date", "消息日期"], ["ETag", "资源版本标识"],
  ["Expect", "期望的服务器行为"], ["Expires", "过期时间"], ["Forwarded", "代理转发信息"], ["Host", "目标主机"],
  ["If-Match", "条件请求：匹配 ETag"], ["If-Modified-Since", "条件请求：修改时间"], ["If-None-Match", "条件请求：不匹配 ETag"],
  ["If-Range", "条件范围请求"], ["If-Unmodified-Since", "条件请求：未修改"], ["Last-Modified", "最后修改时间"],
  ["Location", "重定向地址"], ["Origin", "请求来源"], ["Pragma", "兼容缓存控制"], ["Range", "请求范围"],
  ["Referer", "来源页面"], ["Retry-After", "重试等待时间"], ["Server", "服务器信息"], ["Set-Cookie", "设置 Cookie"],
  ["Strict-Transport-Security", "HSTS 策略"], ["TE", "可接受的传输编码"], ["Transfer-Encoding", "传输编码"],
  ["Upgrade", "协议升级"], ["User-Agent", "客户端标识"], ["Vary", "缓存区分依据"], ["Via", "经过的代理"],
  ["WWW-Authenticate", "认证方式"], ["X-Requested-With", "请求来源标识"],
];

export const CONTENT_TYPES = [
  "application/json", "application/javascript", "application/xml", "application/x-www-form-urlencoded",
  "application/octet-stream", "application/pdf", "application/zip", "multipart/form-data", "text/plain",
  "text/html", "text/css", "text/javascript", "text/xml", "text/csv", "image/png", "image/jpeg", "image/gif",
  "image/svg+xml", "image/webp",
];

export const HEADER_VALUES: Record<string, readonly string[]> = {
  accept: ["*/*", "application/json", "text/html", "text/plain", "application/xml", "image/*"],
  "content-type": CONTENT_TYPES,
  "accept-encoding": ["gzip, deflate, br", "gzip", "deflate", "br", "identity"],
  "accept-language": ["zh-CN,zh;q=0.9", "en-US,en;q=0.9", "en", "zh-CN"],
  authorization: ["Bearer ", "Basic "],
  "cache-control": ["no-cache", "no-store", "max-age=0", "max-age=3600", "public", "private"],
  connection: ["keep-alive", "close", "Upgrade"],
  "content-encoding": ["gzip", "deflate", "br", "identity"],
  "transfer-encoding": ["chunked", "identity"],
  "user-agent": ["Mozilla/5.0", "curl/8.0.0"],
  "x-requested-with": ["XMLHttpRequest"],
  origin: ["http://localhost", "http://127.0.0.1"],
  pragma: ["no-cache"],
  expect: ["100-continue"],
  upgrade: ["websocket", "h2c"],
};

export function filterSuggestions(list: readonly string[], text: string, limit = 20): string[] {
  const needle = text.trim().toLowerCase();
  return list.filter((item) => needle === "" || item.toLowerCase().includes(needle)).slice(0, limit);
}
