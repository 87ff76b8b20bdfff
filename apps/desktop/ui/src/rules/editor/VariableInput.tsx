// A one-line editor of addresses and paths: "$name" variables and "http://" /
// "https://" are highlighted, typing after "$" offers the variables, and an
// address field offers schemes and local hosts. The text is committed when
// the field loses focus.
import { Button, Flex, Popover, Text } from "@radix-ui/themes";
import { toast } from "sonner";
import { useEffect, useMemo, useRef, useState } from "react";
import type { KeyboardEvent, ReactNode } from "react";

import { DIALOG_TOASTERS } from "../../platform/dialogStore";
import { ownsEscape } from "../../ui/DialogFrame";
import { BUILTIN_VARIABLES } from "./model/matchers";
import type { VariableInfo } from "./model/matchers";

const TOKEN_RE = /(\$\w+|https?:\/\/)/g;

export function highlightParts(text: string): Array<{ text: string; kind: "plain" | "variable" | "scheme" }> {
  const out: Array<{ text: string; kind: "plain" | "variable" | "scheme" }> = [];
  let last = 0;
  for (const m of text.matchAll(TOKEN_RE)) {
    if (m.index > last) out.push({ text: text.slice(last, m.index), kind: "plain" });
    out.push({ text: m[0], kind: m[0].startsWith("$") ? "variable" : "scheme" });
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push({ text: text.slice(last), kind: "plain" });
  return out;
}

export interface Completion {
  label: string;
  detail: string;
  // The text before the caret that the choice replaces.
  from: number;
}

// What to offer at the caret: variables after "$"; for an address, schemes
// before any "://" and hosts right after it.
export function completionsAt(
  text: string,
  caret: number,
  variables: readonly VariableInfo[],
  address: boolean,
): Completion[] {
  const before = text.slice(0, caret);
  const variable = /\$\w*$/.exec(before);
  if (variable) {
    const typed = variable[0];
    return variables
      .filter((v) => v.name.startsWith(typed) && v.name !== typed)
      .map((v) => ({ label: v.name, detail: v.description, from: variable.index }));
  }
  if (!address) return [];
  if (!text.includes("://")) {
    return ["http://", "https://"]
      .filter((s) => s.startsWith(before) && s !== before)
      .map((s) => ({ label: s, detail: "协议", from: 0 }));
  }
  if (before.endsWith("://"))
    return ["localhost", "127.0.0.1", "example.com"].map((h) => ({ label: h, detail: "主机", from: caret }));
  return [];
}

interface Props {
  value: string;
  onCommit: (value: string) => void;
  variables: readonly VariableInfo[];
  placeholder?: string;
  address?: boolean;
  disabled?: boolean;
  label: string;
}

export function VariableInput({
  value,
  onCommit,
  variables,
  placeholder,
  address = false,
  disabled = false,
  label,
}: Props) {
  const [text, setText] = useState(value);
  const [caret, setCaret] = useState<number | null>(null);
  const [active, setActive] = useState(0);
  const inputRef = useRef<HTMLInputElement>(null);
  const backdropRef = useRef<HTMLDivElement>(null);
  const all = useMemo(() => [...variables, ...BUILTIN_VARIABLES], [variables]);
  useEffect(() => setText(value), [value]);

  const items = caret === null ? [] : completionsAt(text, caret, all, address);
  const open = items.length > 0;

  const apply = (item: Completion) => {
    const end = caret ?? text.length;
    const next = text.slice(0, item.from) + item.label + text.slice(end);
    const at = item.from + item.label.length;
    setText(next);
    setCaret(at);
    setActive(0);
    requestAnimationFrame(() => inputRef.current?.setSelectionRange(at, at));
  };

  const insert = (name: string) => {
    const input = inputRef.current;
    const at = input?.selectionStart ?? text.length;
    const next = text.slice(0, at) + name + text.slice(at);
    setText(next);
    onCommit(next);
    toast.success("变量已插入", { toasterId: DIALOG_TOASTERS.rules });
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (!open) {
      if (event.key === "Enter") inputRef.current?.blur();
      return;
    }
    if (event.key === "ArrowDown") setActive((i) => (i + 1) % items.length);
    else if (event.key === "ArrowUp") setActive((i) => (i - 1 + items.length) % items.length);
    else if (event.key === "Enter" || event.key === "Tab") apply(items[Math.min(active, items.length - 1)]!);
    else if (event.key === "Escape") setCaret(null);
    else return;
    event.preventDefault();
  };

  const parts = highlightParts(text);
  return (
    <Flex gap="1" align="center" className="var-input-row">
      <div className={disabled ? "var-input disabled" : "var-input"}>
        <div ref={backdropRef} className="var-input-backdrop" aria-hidden="true">
          {parts.map((part, i) => (
            <span key={i} className={part.kind === "plain" ? undefined : `var-${part.kind}`}>
              {part.text}
            </span>
          ))}
        </div>
        <input
          ref={inputRef}
          aria-label={label}
          {...ownsEscape(open)}
          value={text}
          placeholder={placeholder}
          disabled={disabled}
          spellCheck={false}
          autoComplete="off"
          onChange={(event) => {
            setText(event.target.value);
            setCaret(event.target.selectionStart);
            setActive(0);
          }}
          onSelect={(event) => setCaret((event.target as HTMLInputElement).selectionStart)}
          onScroll={(event) => {
            if (backdropRef.current) backdropRef.current.scrollLeft = (event.target as HTMLInputElement).scrollLeft;
          }}
          onKeyDown={onKeyDown}
          onBlur={() => {
            setCaret(null);
            if (text !== value) onCommit(text);
          }}
        />
        {open && (
          <ul className="var-input-menu" role="listbox" aria-label={`${label} 补全`}>
            {items.map((item, i) => (
              <li
                key={item.label}
                role="option"
                aria-selected={i === active}
                onMouseDown={(event) => {
                  event.preventDefault();
                  apply(item);
                }}
              >
                <span className="var-variable">{item.label}</span>
                <Text size="1" color="gray">
                  {item.detail}
                </Text>
              </li>
            ))}
          </ul>
        )}
      </div>
      {!disabled && <VariablePicker variables={variables} onPick={insert} />}
    </Flex>
  );
}

function VariablePicker({ variables, onPick }: { variables: readonly VariableInfo[]; onPick: (name: string) => void }) {
  const [open, setOpen] = useState(false);
  const pick = (name: string) => {
    setOpen(false);
    onPick(name);
  };
  const list = (items: readonly VariableInfo[]): ReactNode =>
    items.map((v) => (
      <Button key={v.name} size="1" variant="soft" onClick={() => pick(v.name)} title={v.description}>
        {v.name}
      </Button>
    ));
  return (
    <Popover.Root open={open} onOpenChange={setOpen}>
      <Popover.Trigger>
        <Button size="1" variant="soft" color="gray" aria-label="插入变量">
          $
        </Button>
      </Popover.Trigger>
      <Popover.Content size="1" maxWidth="360px">
        <Flex direction="column" gap="2">
          <Text size="2" weight="bold">
            插入变量
          </Text>
          <Text size="1" weight="medium">
            动态变量
          </Text>
          {variables.length > 0 ? (
            <Flex gap="1" wrap="wrap">
              {list(variables)}
            </Flex>
          ) : (
            <Text size="1" color="gray">
              暂无可用动态变量。在「匹配条件」中使用 * 号或指定 {"{name}"} 模板可自动在此提取变量。
            </Text>
          )}
          <Text size="1" weight="medium">
            内置变量
          </Text>
          <Flex gap="1" wrap="wrap">
            {list(BUILTIN_VARIABLES)}
          </Flex>
        </Flex>
      </Popover.Content>
    </Popover.Root>
  );
}
