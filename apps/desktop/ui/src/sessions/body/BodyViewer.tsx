// The Body tab of a request or response: the body viewer and its action bar.
// The view type and the JSON filter start over for every session (the panel
// gives this component a key per session).
import { Flex } from "@radix-ui/themes";
import { useState } from "react";

import { headerValue } from "../../ui/body/headers";
import type { SessionRow } from "../../models/session";
import { ActionBar } from "../../ui/body/ActionBar";
import {
  bodyText,
  buildViewTypeOptions,
  inferViewTypeFromContentType,
  storageHint,
  type ViewType,
} from "../../ui/body/bodyLogic";
import { copyWithFeedback, NothingToCopy } from "../../ui/body/copy";
import { HttpBodyViewer } from "../../ui/body/HttpBodyViewer";
import { type JsonFilter, type JsonValue, NO_FILTER, sortJsonKeys } from "../../ui/body/jsonLogic";
import { type BodyDirection, type BodyLoader, useBodyLoader } from "../../ui/body/useBodyLoader";

export interface BodyViewerProps {
  session: SessionRow;
  side: BodyDirection;
  // The panel's loader, shared with its Raw tab; without one the viewer loads itself.
  loader?: BodyLoader;
}

function detail(session: SessionRow, side: BodyDirection) {
  return side === "request" ? session.request : session.response;
}

export function BodyViewer({ session, side, loader }: BodyViewerProps) {
  const part = detail(session, side);
  const own = useBodyLoader(
    session.id,
    side,
    storageHint(part?.bodyPath),
    part?.bodySize,
    part?.body,
    loader === undefined,
    part,
  );
  const body = loader ?? own;
  const inferred = inferViewTypeFromContentType(headerValue(part?.headers, "content-type"));
  const [viewType, setViewType] = useState<ViewType>(inferred);
  const [filter, setFilter] = useState<JsonFilter>(NO_FILTER);
  const none = side === "request" ? "暂无请求正文" : "暂无响应正文";

  const storedText = async (): Promise<string> => {
    const value = await body.loadBody();
    if (value === null || value.length === 0) throw new NothingToCopy(none);
    return bodyText(value);
  };
  const parsed = async (): Promise<JsonValue> => {
    const text = await storedText();
    try {
      return JSON.parse(text) as JsonValue;
    } catch {
      throw new NothingToCopy("内容不是有效 JSON");
    }
  };

  return (
    <Flex direction="column" className="body-viewer" data-testid={`${side}-body-viewer`}>
      <div className="tab-body">
        <HttpBodyViewer
          sessionId={session.id}
          direction={side}
          viewType={viewType}
          body={body.body}
          bodyPath={part?.bodyPath}
          bodySize={part?.bodySize}
          headers={part?.headers}
          filter={filter}
          loading={body.loading}
          error={body.error}
        />
      </div>
      <ActionBar
        viewType={viewType}
        viewTypes={buildViewTypeOptions(inferred, viewType)}
        onViewChange={setViewType}
        filterTool={filter.tool}
        expression={filter.expression}
        onFilterToolChange={(tool) =>
          setFilter(tool === "none" ? NO_FILTER : { tool, expression: filter.tool === tool ? filter.expression : "" })
        }
        onExpressionChange={(expression) => setFilter((current) => ({ ...current, expression }))}
        onCopy={() => void copyWithFeedback(storedText, side === "request" ? "请求正文已复制" : "响应正文已复制")}
        onCopyJson={() => void copyWithFeedback(async () => JSON.stringify(await parsed(), null, 2), "JSON 已复制")}
        onSortKeys={() =>
          void copyWithFeedback(async () => JSON.stringify(sortJsonKeys(await parsed()), null, 2), "JSON 已排序并复制")
        }
      />
    </Flex>
  );
}
