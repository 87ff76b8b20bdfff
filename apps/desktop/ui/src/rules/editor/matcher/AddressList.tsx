// A match's request addresses: the field that adds addresses or edits the
// chosen one, what it refused, and the list with each address's edit and
// delete buttons.
import { Button, Flex, IconButton, Text, TextField } from "@radix-ui/themes";
import { Cross2Icon } from "@radix-ui/react-icons";
import { useState } from "react";

import type { RuleMatchConfig } from "../../../platform/bindings";
import { addAddresses, applyAddresses } from "../model/addresses";
import { ownsEscape } from "../../../ui/DialogFrame";

interface Props {
  match: RuleMatchConfig;
  // The match's addresses as URLs.
  urls: string[];
  readOnly: boolean;
  // Takes the next match; false when it was refused.
  putMatch: (next: RuleMatchConfig) => boolean;
}

function AddressRow({
  url,
  editing,
  readOnly,
  onEdit,
  onDelete,
}: {
  url: string;
  editing: boolean;
  readOnly: boolean;
  onEdit: () => void;
  onDelete: () => void;
}) {
  return (
    <Flex role="listitem" gap="2" align="center" className="address-row" data-testid="address-row">
      <Text size="2" className="address-text" style={{ flex: 1 }}>
        {url}
      </Text>
      {!readOnly && (
        <>
          <Button size="1" variant="ghost" onClick={onEdit}>
            {editing ? "编辑中" : "编辑"}
          </Button>
          <IconButton size="1" variant="ghost" color="red" aria-label={`删除请求地址 ${url}`} onClick={onDelete}>
            <Cross2Icon />
          </IconButton>
        </>
      )}
    </Flex>
  );
}

export function AddressList({ match, urls, readOnly, putMatch }: Props) {
  const [input, setInput] = useState("");
  const [editing, setEditing] = useState<number | null>(null);
  // An error is about the match it was given for and the text typed: an
  // edit of either (here or elsewhere in the editor) takes it away.
  const [shownError, setShownError] = useState<{ text: string; match: RuleMatchConfig } | null>(null);
  const inputError = shownError && shownError.match === match ? shownError.text : null;
  const setInputError = (text: string | null, about: RuleMatchConfig = match) =>
    setShownError(text === null ? null : { text, match: about });

  // The match the list gives, or null when it was refused.
  const putUrls = (list: string[]): RuleMatchConfig | null => {
    const result = applyAddresses(match, list);
    if ("error" in result) {
      setInputError(result.error);
      return null;
    }
    return putMatch(result.match) ? result.match : null;
  };

  const submit = () => {
    const result = addAddresses(urls, input, editing);
    if (result.urls.length === urls.length && result.urls.every((u, i) => u === urls[i]) && result.error) {
      setInputError(result.error);
      return;
    }
    const next = putUrls(result.urls);
    if (next === null) return;
    // What was filtered out is reported beside the addresses just added.
    setInputError(result.error, next);
    setInput("");
    setEditing(null);
  };

  const cancel = () => {
    setEditing(null);
    setInput("");
  };

  return (
    <>
      {!readOnly && (
        <Flex gap="1" align="center">
          <TextField.Root
            size="2"
            style={{ flex: 1 }}
            aria-label="请求地址输入"
            {...ownsEscape(editing !== null)}
            placeholder="https://api.example.com/v1/*"
            value={input}
            onChange={(e) => {
              setInput(e.target.value);
              setInputError(null);
            }}
            onPaste={(e) => {
              // A one-line field would run pasted lines together: they stay
              // apart as the list separator, an address a line.
              const pasted = e.clipboardData.getData("text");
              if (!/[\r\n]/.test(pasted)) return;
              e.preventDefault();
              const field = e.currentTarget;
              const start = field.selectionStart ?? input.length;
              const end = field.selectionEnd ?? start;
              const lines = pasted
                .split(/\r\n|\r|\n/)
                .map((line) => line.trim())
                .filter((line) => line !== "")
                .join(", ");
              setInput(input.slice(0, start) + lines + input.slice(end));
              setInputError(null);
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                submit();
              } else if (e.key === "Escape" && editing !== null) cancel();
            }}
          />
          <Button size="2" onClick={submit}>
            {editing !== null ? "保存" : "添加"}
          </Button>
          {editing !== null && (
            <Button size="2" variant="soft" color="gray" onClick={cancel}>
              取消
            </Button>
          )}
        </Flex>
      )}
      {inputError && (
        <Text size="1" color="red" role="alert">
          {inputError}
        </Text>
      )}
      {urls.length === 0 ? (
        <Text size="1" color="gray">
          还没有请求地址。输入 URL 后点击“添加”，即可新增多条匹配地址。
        </Text>
      ) : (
        <Flex direction="column" gap="1" role="list" aria-label="请求地址">
          {urls.map((url, index) => (
            <AddressRow
              key={url}
              url={url}
              editing={editing === index}
              readOnly={readOnly}
              onEdit={() => {
                setEditing(index);
                setInput(url);
              }}
              onDelete={() => void putUrls(urls.filter((_, i) => i !== index))}
            />
          ))}
        </Flex>
      )}
    </>
  );
}
