// The composer's body tab: the body's type, and the editor that type takes
// (a text, the form's rows, a chosen file, or the note that there is none).
import { Button, Flex, RadioGroup, Text, TextArea } from "@radix-ui/themes";

import { lineBreakLabel, restoreLineBreaks } from "../ui/lineBreaks";
import { BODY_TYPES, sizeKb } from "./composerModel";
import type { BodyType, ComposerState, KeyValueRow } from "./composerModel";
import type { Notify } from "./composerNotify";
import { KeyValueTable } from "./KeyValueTable";

export interface BodyEditorProps {
  state: ComposerState;
  patch: (change: Partial<ComposerState>) => void;
  notify: Notify;
  // The file choosers live with the composer; these open them.
  onPickBinary: () => void;
  onPickFormFile: (row: KeyValueRow) => void;
}

export function BodyEditor({ state, patch, notify, onPickBinary, onPickFormFile }: BodyEditorProps) {
  return (
    <>
      <RadioGroup.Root
        size="1"
        value={state.bodyType}
        onValueChange={(bodyType) => patch({ bodyType: bodyType as BodyType })}
        className="composer-body-types"
      >
        <Flex gap="3" wrap="wrap">
          {BODY_TYPES.map((type) => (
            <Text as="label" size="2" key={type.value}>
              <Flex gap="1" align="center">
                <RadioGroup.Item value={type.value} /> {type.label}
              </Flex>
            </Text>
          ))}
        </Flex>
      </RadioGroup.Root>
      {(state.bodyType === "json" || state.bodyType === "raw") && (
        <>
          <TextArea
            className="composer-body-text"
            aria-label="Body"
            placeholder={state.bodyType === "json" ? '{"key": "value"}' : ""}
            value={state.bodyText}
            // The box gives every line break as LF; the body's own come back.
            onChange={(event) => patch({ bodyText: restoreLineBreaks(state.bodyText, event.target.value) })}
          />
          <Text size="1" color="gray" data-testid="body-line-breaks">
            换行符：{lineBreakLabel(state.bodyText)}
          </Text>
        </>
      )}
      {(state.bodyType === "form-data" || state.bodyType === "x-www-form-urlencoded") && (
        <KeyValueTable
          label="Form"
          withTypes={state.bodyType === "form-data"}
          rows={state.formRows}
          onChange={(formRows) => patch({ formRows })}
          onPickFile={onPickFormFile}
        />
      )}
      {state.bodyType === "binary" && (
        <Flex direction="column" gap="2" mt="2">
          {state.binaryFile ? (
            <Flex gap="2" align="center" data-testid="binary-file">
              <Text size="2" weight="medium">
                已选择文件
              </Text>
              <Text size="2">{state.binaryFile.name}</Text>
              <Text size="1" color="gray">
                {sizeKb(state.binaryFile.size)}
              </Text>
              <Text size="1" color="gray">
                {state.binaryFile.type || "未知类型"}
              </Text>
              <Button
                size="1"
                variant="ghost"
                onClick={() => {
                  patch({ binaryFile: null });
                  notify("info", "文件已清除");
                }}
              >
                清除
              </Button>
            </Flex>
          ) : (
            <Button size="1" variant="soft" onClick={onPickBinary}>
              选择文件
            </Button>
          )}
        </Flex>
      )}
      {state.bodyType === "none" && (
        <Text size="2" color="gray">
          This request does not have a body
        </Text>
      )}
    </>
  );
}
