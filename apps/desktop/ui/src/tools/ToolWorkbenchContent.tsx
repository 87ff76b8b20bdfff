import "./tools.css";

import { Button, Flex, Heading, Text } from "@radix-ui/themes";
import {
  CodeIcon,
  ColumnsIcon,
  MagicWandIcon,
  MobileIcon,
  OpenInNewWindowIcon,
  ReaderIcon,
} from "@radix-ui/react-icons";
import { useRef } from "react";
import type { ComponentType } from "react";

import { CodeSnippetTool } from "./CodeSnippetTool";
import { DiffTextTool } from "./DiffTextTool";
import { JsonPreviewTool } from "./JsonPreviewTool";
import { JsonToTsTool } from "./JsonToTsTool";
import { QrCodeTool } from "./QrCodeTool";
import { TOOLS } from "./tools";
import type { ToolId } from "./tools";

const ICONS: Record<ToolId, ComponentType> = {
  "qr-code": MobileIcon,
  "code-snippet": CodeIcon,
  "diff-text": ColumnsIcon,
  "json-preview": ReaderIcon,
  "json-to-ts": MagicWandIcon,
};

export type ToolPayloadRecord = Record<string, string>;

export interface ToolWorkbenchContentProps {
  toolId: ToolId;
  payload?: ToolPayloadRecord;
  // Whether the host offers "在新窗口打开", and what it does with the tool's latest state.
  canDetach?: boolean;
  onDetach?: (payload: ToolPayloadRecord) => void;
  detaching?: boolean;
}

function ToolBody({
  toolId,
  initial,
  onChange,
}: {
  toolId: ToolId;
  initial: ToolPayloadRecord;
  onChange: (next: object) => void;
}) {
  switch (toolId) {
    case "qr-code":
      return <QrCodeTool initial={initial} onChange={onChange} />;
    case "code-snippet":
      return <CodeSnippetTool initial={initial} onChange={onChange} />;
    case "diff-text":
      return <DiffTextTool initial={initial} onChange={onChange} />;
    case "json-preview":
      return <JsonPreviewTool initial={initial} onChange={onChange} />;
    case "json-to-ts":
      return <JsonToTsTool initial={initial} onChange={onChange} />;
  }
}

// One tool under its heading. The tool's latest state is kept in its payload
// form, for the host to carry into a window of its own.
export function ToolWorkbenchContent({ toolId, payload, canDetach, onDetach, detaching }: ToolWorkbenchContentProps) {
  const tool = TOOLS[toolId];
  const Icon = ICONS[toolId];
  const latest = useRef<ToolPayloadRecord>({ ...(payload ?? {}) });
  const onChange = (next: object) => {
    latest.current = { ...latest.current, ...(next as ToolPayloadRecord) };
  };
  return (
    <div className="tool-workbench" data-testid="tool-workbench" data-tool={toolId}>
      <Flex justify="between" align="start" gap="3" className="tool-heading">
        <Flex gap="3" align="center">
          <span className="tool-icon" aria-hidden="true">
            <Icon />
          </span>
          <div>
            <Heading size="4" as="h2">
              {tool.title}
            </Heading>
            <Text size="2" color="gray">
              {tool.description}
            </Text>
          </div>
        </Flex>
        {canDetach && onDetach && (
          <Button variant="soft" disabled={detaching} onClick={() => onDetach({ ...latest.current })}>
            <OpenInNewWindowIcon />
            在新窗口打开
          </Button>
        )}
      </Flex>
      <div className="tool-body">
        <ToolBody toolId={toolId} initial={payload ?? {}} onChange={onChange} />
      </div>
    </div>
  );
}
