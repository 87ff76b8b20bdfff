// One body as its view type calls for: decoded when encoded, held back above
// 5 MiB until asked for, then drawn as code, JSON, media or hex.
import "./body.css";
import { Badge, Flex, Spinner, Text, Tooltip } from "@radix-ui/themes";
import { useEffect, useMemo, useState } from "react";

import { commands, run } from "../../platform/commands";
import { isNativeFront, openDialog } from "../../platform/shell";
import { headerValue, type HeaderPairs } from "./headers";
import {
  bodyText,
  type BodyEncoding,
  exceedsPreviewLimit,
  exportFileName,
  mediaType,
  parseContentEncoding,
  storageHint,
  type ViewType,
} from "./bodyLogic";
import { CodeViewer } from "../code/CodeViewer";
import { HexViewerV2 } from "../hex/HexViewerV2";
import { runJq } from "./jqClient";
import { applyJsonFilter, formatJsonText, isFilterActive, type JsonFilter } from "./jsonLogic";
import { type BodyDirection, type BodyValue } from "./useBodyLoader";
import { useDecodedBody } from "./useDecodedBody";

export interface HttpBodyViewerProps {
  sessionId: string;
  direction: BodyDirection;
  viewType: ViewType;
  body: BodyValue | null;
  bodyPath?: string | null;
  bodySize?: number | null;
  headers?: HeaderPairs | null;
  filter: JsonFilter;
  loading?: boolean;
  error?: string | null;
}

function toBytes(body: BodyValue): Uint8Array {
  return typeof body === "string" ? new TextEncoder().encode(body) : body;
}

export function JsonViewer({ text }: { text: string }) {
  const formatted = useMemo(() => formatJsonText(text), [text]);
  return <CodeViewer code={formatted} language="json" />;
}

function FilteredJson({ text, filter }: { text: string; filter: JsonFilter }) {
  const [outcome, setOutcome] = useState<{ key: string; ok: boolean; text: string } | null>(null);
  const key = `${filter.tool}\u0000${filter.expression}`;
  useEffect(() => {
    let live = true;
    applyJsonFilter(text, filter, runJq).then(
      (result) =>
        live && setOutcome(result.ok ? { key, ok: true, text: result.text } : { key, ok: false, text: result.error }),
      () => live && setOutcome({ key, ok: false, text: "过滤失败，请检查语法" }),
    );
    return () => {
      live = false;
    };
  }, [text, filter, key]);
  if (!outcome || outcome.key !== key)
    return (
      <Flex className="body-state" justify="center" p="3">
        <Spinner />
      </Flex>
    );
  // A failed filter shows its message, never a stale or empty result.
  if (!outcome.ok)
    return (
      <Text className="body-error" color="red" size="2" data-testid="body-error">
        {outcome.text}
      </Text>
    );
  return <CodeViewer code={outcome.text} language="json" />;
}

function MediaView({
  kind,
  bytes,
  contentType,
}: {
  kind: "image" | "video" | "audio";
  bytes: Uint8Array;
  contentType: string | null;
}) {
  const url = useMemo(
    () => (contentType ? URL.createObjectURL(new Blob([bytes as BlobPart], { type: contentType })) : null),
    [bytes, contentType],
  );
  useEffect(
    () => () => {
      if (url) URL.revokeObjectURL(url);
    },
    [url],
  );
  if (!url) return null;
  if (kind === "image") return <img className="body-image" src={url} alt="响应图片" />;
  if (kind === "video") return <video className="body-video" src={url} controls />;
  return <audio className="body-audio" src={url} controls />;
}

async function exportBody(props: HttpBodyViewerProps, bytes: Uint8Array, contentType: string | null): Promise<string> {
  if (storageHint(props.bodyPath) === "file" && isNativeFront()) {
    const dir = await openDialog({ title: "选择导出目录", directory: true, multiple: false });
    const target = Array.isArray(dir) ? dir[0] : dir;
    if (!target) return "";
    // A failure is thrown with its text, which the gate shows.
    let failure = "导出 body 文件失败";
    const path = await run(
      commands.exportSessionBodyToDirectory(
        props.sessionId,
        props.direction === "request" ? "Request" : "Response",
        target,
      ),
      { fallback: "导出 body 文件失败", log: false, thrownMessage: true, report: (text) => (failure = text.trim()) },
    );
    if (path === undefined) throw new Error(failure);
    return `已导出到 ${path}`;
  }
  // Without a native front the browser's download saves the bytes.
  const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: contentType ?? "application/octet-stream" }));
  try {
    const link = document.createElement("a");
    link.href = url;
    link.download = exportFileName(props.direction, props.sessionId);
    document.body.appendChild(link);
    link.click();
    link.remove();
  } finally {
    setTimeout(() => URL.revokeObjectURL(url), 0);
  }
  return `已导出到 ${exportFileName(props.direction, props.sessionId)}`;
}

function LargeBodyGate({ onPreview, onExport }: { onPreview: () => void; onExport: () => Promise<string> }) {
  const [status, setStatus] = useState<{ ok: boolean; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  return (
    <Flex
      direction="column"
      align="center"
      justify="center"
      gap="2"
      className="body-state"
      p="4"
      data-testid="large-body-gate"
    >
      <Text size="2">超过 5MB 的正文默认隐藏以保证性能。</Text>
      <Flex gap="2">
        <Badge asChild size="2" color="blue">
          <button type="button" className="badge-button" onClick={onPreview}>
            继续预览
          </button>
        </Badge>
        <Badge asChild size="2" color="gray">
          <button
            type="button"
            className="badge-button"
            disabled={busy}
            onClick={() => {
              setBusy(true);
              onExport()
                .then(
                  (text) => text && setStatus({ ok: true, text }),
                  (error: unknown) =>
                    setStatus({ ok: false, text: (error instanceof Error && error.message) || "导出 body 文件失败" }),
                )
                .finally(() => setBusy(false));
            }}
          >
            下载后查看
          </button>
        </Badge>
      </Flex>
      {status && (
        <Text size="1" color={status.ok ? "green" : "red"}>
          {status.text}
        </Text>
      )}
    </Flex>
  );
}

function DecodeStrip({
  encoding,
  showDecoded,
  onChange,
}: {
  encoding: BodyEncoding;
  showDecoded: boolean;
  onChange: (decoded: boolean) => void;
}) {
  return (
    <Flex className="decode-strip" align="center" gap="2" px="2" data-testid="decode-strip">
      <Tooltip content="当前展示为解压后的 Body（仅用于查看，未修改代理传输数据）。">
        <Badge size="1" color="green">
          已解压展示
        </Badge>
      </Tooltip>
      <Text size="1" color="gray">
        Content-Encoding: {encoding}
      </Text>
      <Flex gap="1" ml="auto">
        <Badge asChild size="1" variant={showDecoded ? "solid" : "soft"}>
          <button type="button" className="badge-button" onClick={() => onChange(true)}>
            解压后
          </button>
        </Badge>
        <Badge asChild size="1" variant={showDecoded ? "soft" : "solid"}>
          <button type="button" className="badge-button" onClick={() => onChange(false)}>
            原始
          </button>
        </Badge>
      </Flex>
    </Flex>
  );
}

export function HttpBodyViewer(props: HttpBodyViewerProps) {
  const { body, viewType, filter } = props;
  const contentType = headerValue(props.headers, "content-type") ?? null;
  const encoding = parseContentEncoding(headerValue(props.headers, "content-encoding"));
  const decode = useDecodedBody(body, encoding, `${props.sessionId}\u0000${props.direction}`);
  const [showDecoded, setShowDecoded] = useState(true);
  const [preview, setPreview] = useState(false);
  useEffect(() => setShowDecoded(true), [body]);

  const shown: BodyValue | null = decode.kind === "decoded" && showDecoded ? decode.bytes : body;
  const text = useMemo(() => (shown === null ? "" : bodyText(shown)), [shown]);
  const bytes = useMemo(() => (shown === null ? new Uint8Array(0) : toBytes(shown)), [shown]);

  if (props.loading || decode.kind === "decoding")
    return (
      <Flex className="body-state" justify="center" p="3" data-testid="body-loading">
        <Spinner />
      </Flex>
    );
  if (props.error)
    return (
      <Text className="body-error" color="red" size="2" data-testid="body-error">
        {props.error}
      </Text>
    );
  if (shown === null || bytes.length === 0)
    return (
      <Text className="body-state" color="gray" size="2">
        无内容
      </Text>
    );

  let content;
  if (exceedsPreviewLimit(shown) && !preview) {
    content = (
      <LargeBodyGate
        onPreview={() => setPreview(true)}
        onExport={() => exportBody(props, toBytes(body ?? shown), contentType)}
      />
    );
  } else {
    switch (viewType) {
      case "image":
      case "video":
      case "audio":
        content = <MediaView kind={viewType} bytes={bytes} contentType={mediaType(contentType)} />;
        break;
      case "json":
        content = isFilterActive(filter) ? <FilteredJson text={text} filter={filter} /> : <JsonViewer text={text} />;
        break;
      case "html":
      case "css":
      case "javascript":
      case "xml":
      case "yaml":
        content = <CodeViewer code={text} language={viewType} />;
        break;
      case "hex":
      case "font":
      case "pdf":
        content = <HexViewerV2 data={bytes} />;
        break;
      default:
        content = <CodeViewer code={text} language="textplain" />;
    }
  }
  return (
    <Flex direction="column" className="http-body-viewer" data-testid="http-body-viewer" data-view-type={viewType}>
      {decode.kind === "decoded" && encoding && (
        <DecodeStrip encoding={encoding} showDecoded={showDecoded} onChange={setShowDecoded} />
      )}
      {decode.kind === "failed" && encoding && (
        // A body that could not be decoded says so; the stored bytes follow.
        <Flex className="decode-strip" align="center" gap="2" px="2" data-testid="decode-failed">
          <Badge size="1" color="red">
            解压失败
          </Badge>
          <Text size="1" color="gray">
            Content-Encoding: {encoding}，以下为原始内容{decode.error ? `（${decode.error}）` : ""}
          </Text>
        </Flex>
      )}
      <div className="body-content">{content}</div>
    </Flex>
  );
}
