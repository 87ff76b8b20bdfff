// The instructions page of a connect-app entry: checklists, numbered steps,
// copyable values (terminal panels and code), notes and raw text.
import { Badge, Box, Button, Card, Dialog, Flex, Heading, Text } from "@radix-ui/themes";
import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";

import { copyText } from "../../ui/clipboard";
import { CHECK_BADGE, copySectionText, NOTE_BADGE, SECTION_BADGES, terminalPrompt } from "./docs";
import type { ConnectDoc, DocCopyItem, DocSection, DocStep } from "./docs";
import { QrCodeImage } from "./QrCodeImage";
import "./connectApps.css";

const COPIED_MS = 1600;

function CopyButton({ text, label = "复制" }: { text: string; label?: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = async () => {
    try {
      await copyText(text);
      setCopied(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), COPIED_MS);
    } catch (error) {
      console.warn("复制失败", error);
      toast.error("复制失败");
    }
  };
  return (
    <Button size="1" variant="soft" onClick={() => void copy()}>
      {copied ? "已复制" : label}
    </Button>
  );
}

function TerminalPanel({ item }: { item: DocCopyItem }) {
  const lines = item.value.split("\n");
  const first = item.display === "terminal" ? terminalPrompt(item) : null;
  return (
    <div className="connect-terminal" data-testid="connect-terminal">
      <span className="connect-terminal-corner">{item.display === "code" ? "snippet" : "command"}</span>
      <pre>
        {lines.map((line, index) => (
          <div key={index}>
            {first !== null && <span className="connect-terminal-prompt">{index === 0 ? first : ">"} </span>}
            {line}
          </div>
        ))}
      </pre>
    </div>
  );
}

function CopyItemView({ item }: { item: DocCopyItem }) {
  return (
    <Flex gap="3" align="start" className="connect-copy-item" data-testid="connect-copy-item">
      <Flex direction="column" gap="1" style={{ flex: 1, minWidth: 0 }}>
        <Flex justify="between" align="center" gap="2">
          <Text size="2" weight="medium">
            {item.label}
          </Text>
          <CopyButton text={item.value} />
        </Flex>
        {item.display ? <TerminalPanel item={item} /> : <code className="connect-copy-value">{item.value}</code>}
        {item.description && (
          <Text size="1" color="gray">
            {item.description}
          </Text>
        )}
      </Flex>
      {item.qrValue !== undefined && <QrCodeImage value={item.qrValue} label={item.qrLabel} size={120} />}
    </Flex>
  );
}

function StepView({ step, index }: { step: DocStep; index: number }) {
  return (
    <Flex gap="3" align="start" className="connect-step">
      <span className="connect-step-number">{index + 1}</span>
      <Flex direction="column" gap="1" style={{ flex: 1 }}>
        <Text size="2" weight="medium">
          {step.title}
        </Text>
        {step.description && (
          <Text size="1" color="gray">
            {step.description}
          </Text>
        )}
        {step.bullets && (
          <ul className="connect-bullets">
            {step.bullets.map((bullet) => (
              <li key={bullet}>
                <Text size="1">{bullet}</Text>
              </li>
            ))}
          </ul>
        )}
      </Flex>
      {step.qrValue !== undefined && <QrCodeImage value={step.qrValue} label={step.qrLabel} size={80} />}
    </Flex>
  );
}

function SectionView({ section }: { section: DocSection }) {
  const toneColor = section.tone === "amber" ? "amber" : section.tone === "gray" ? "gray" : section.tone;
  return (
    <Card
      className={`connect-section connect-tone-${section.tone}`}
      data-testid="connect-doc-section"
      data-kind={section.kind}
    >
      <Flex justify="between" align="center" mb="2" gap="2">
        <Flex align="center" gap="2">
          <Badge color={toneColor} variant="soft">
            {SECTION_BADGES[section.kind]}
          </Badge>
          <Heading size="3" as="h3">
            {section.title}
          </Heading>
        </Flex>
        {section.kind === "copy" && section.items.length > 0 && (
          <CopyButton text={copySectionText(section.items)} label="复制全部" />
        )}
        {section.kind === "raw" && section.copyable && <CopyButton text={section.text} />}
      </Flex>
      {"description" in section && section.description && (
        <Text as="p" size="2" color="gray" mb="2">
          {section.description}
        </Text>
      )}
      {section.kind === "checklist" && (
        <Flex direction="column" gap="1">
          {section.items.map((item) => (
            <Flex key={item} gap="2" align="center">
              <Badge size="1" color="green" variant="outline">
                {CHECK_BADGE}
              </Badge>
              <Text size="2">{item}</Text>
            </Flex>
          ))}
        </Flex>
      )}
      {section.kind === "steps" && (
        <Flex direction="column" gap="3">
          {section.items.map((step, index) => (
            <StepView key={step.title} step={step} index={index} />
          ))}
        </Flex>
      )}
      {section.kind === "copy" && (
        <Flex direction="column" gap="3">
          {section.items.map((item) => (
            <CopyItemView key={item.id} item={item} />
          ))}
        </Flex>
      )}
      {section.kind === "note" && (
        <Flex direction="column" gap="1">
          {section.items.map((item) => (
            <Flex key={item} gap="2" align="start">
              <Badge size="1" color="amber" variant="outline">
                {NOTE_BADGE}
              </Badge>
              <Text size="2">{item}</Text>
            </Flex>
          ))}
        </Flex>
      )}
      {section.kind === "raw" && <pre className="connect-raw">{section.text}</pre>}
    </Card>
  );
}

export function ConnectDocDialog({ doc, onClose }: { doc: ConnectDoc | null; onClose: () => void }) {
  return (
    <Dialog.Root open={doc !== null} onOpenChange={(open) => !open && onClose()}>
      <Dialog.Content
        maxWidth="960px"
        style={{ maxHeight: "86vh" }}
        className="connect-doc"
        data-testid="connect-doc-dialog"
        aria-describedby={undefined}
      >
        {doc && (
          <Flex direction="column" gap="3">
            <Flex align="center" gap="2">
              <Badge variant="soft" color="gray">
                {doc.categoryLabel}
              </Badge>
              <Badge variant="soft">{doc.chip}</Badge>
            </Flex>
            <Dialog.Title mb="0">{doc.title}</Dialog.Title>
            <Text size="2" color="gray">
              {doc.summary}
            </Text>
            <Box className="connect-doc-sections">
              <Flex direction="column" gap="3">
                {doc.sections.map((section) => (
                  <SectionView key={`${section.kind}-${section.title}`} section={section} />
                ))}
              </Flex>
            </Box>
            <Flex justify="end">
              <Dialog.Close>
                <Button variant="soft" color="gray">
                  关闭
                </Button>
              </Dialog.Close>
            </Flex>
          </Flex>
        )}
      </Dialog.Content>
    </Dialog.Root>
  );
}
