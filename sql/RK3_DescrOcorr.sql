-- Descriptions of the event codes. The receiving server reads it whole at
-- start as (code, description, remark), in this column order, and never
-- writes it; rows with a NULL in any column are skipped.
IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 'RK3_DescrOcorr')
CREATE TABLE RK3_DescrOcorr (
    [Codigo] [int] NOT NULL,
    [Descricao] [varchar](255) NULL,
    [Observacao] [varchar](255) NULL
)
